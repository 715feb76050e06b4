#!/usr/bin/env bash
# Builds the formatter's fuzz target with clang's libFuzzer, AddressSanitizer and UBSan, and runs
# it for a bounded time: bash tests/fuzz/run.sh [SECONDS] [BUILD-DIR]. Exits non-zero on a
# difference from vsnprintf or a sanitizer report; the input that found it is left in BUILD-DIR.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
dir=${2:-build-fuzz}
mkdir -p "$dir/corpus"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Iheaders -Itests/helpers tests/fuzz/format_fuzz.cpp -o "$dir/format_fuzz"
# The C library's own printf interceptor notes flags on %% once; that is not a finding.
ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1}:check_printf=0 \
    "$dir/format_fuzz" -max_total_time="$seconds" -max_len=512 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/" "$dir/corpus"
