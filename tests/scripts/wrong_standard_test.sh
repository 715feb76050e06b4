#!/usr/bin/env bash
# A C compiler, or C++ before C++17, that includes a header of hlog must stop at the header's
# one "hlog needs C++17" line, with no other error or warning beside it.
#   wrong_standard_test.sh COMPILER LANGUAGE HEADERS_DIR HEADER
# LANGUAGE is c, or a C++ standard such as c++14.
set -euo pipefail
compiler=$1 language=$2 headers=$3 header=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$language" = c ]; then
    source=$work/uses_hlog.c
    flags=()
else
    source=$work/uses_hlog.cpp
    flags=(-std="$language")
fi
printf '#include <%s>\nint main(void) { return 0; }\n' "$header" >"$source"

if "$compiler" "${flags[@]}" -fsyntax-only -Wall -Wextra -Wpedantic -I"$headers" "$source" \
    >"$work/out" 2>&1; then
    cat "$work/out"
    echo "$compiler $language compiled a file that includes $header"
    exit 1
fi
cat "$work/out"
diagnostics=$(grep -E '(error|warning):' "$work/out")
expected='hlog needs C++17 or later'
if [ "$(printf '%s\n' "$diagnostics" | wc -l)" -ne 1 ] || ! grep -q "$expected" <<<"$diagnostics"; then
    echo "expected one diagnostic, the one saying \"$expected\""
    exit 1
fi
echo "ok: one error, saying $expected"
