#!/usr/bin/env bash
# The full benchmark run the README's results come from: a Release build of hlog-bench, every
# case repeated 10 times with the repetitions of all cases interleaved at random; then the hlog
# cases again, as hlog-bench-compiled runs them with hlog compiled once; then the ratios, each
# hlog case compiled once against header-only, and the results table. Arguments go to both
# (--log-file=PATH, --benchmark_filter=...).
#
#   bash bench/run.sh [hlog-bench flags]     reports in build-bench/run.json, run-compiled.json
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHLOG_BUILD_BENCH=ON -DHLOG_BUILD_TESTS=OFF
cmake --build build-bench
start=$SECONDS
./build-bench/bench/hlog-bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out=build-bench/run.json \
    --benchmark_out_format=json "$@"
echo "== hlog-bench took $((SECONDS - start)) s"
start=$SECONDS
./build-bench/bench/hlog-bench-compiled --benchmark_filter=hlog --benchmark_repetitions=10 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out=build-bench/run-compiled.json --benchmark_out_format=json "$@"
echo "== hlog-bench-compiled took $((SECONDS - start)) s"
python3 bench/ratios.py build-bench/run.json build-bench/run-compiled.json --table
