#!/usr/bin/env bash
# What hlog.hpp costs a program that includes it, so a change to the header can be weighed:
#   - the preprocessed size of a translation unit that includes it, against one with <cstdio>;
#   - the bytes of code one WRITE_LOG call site adds, with each compiler at -O2: the .text of
#     a unit with 101 calls less that of one with 1, over 100; and the same for HLOG, whose
#     site also keeps its file and line as data (16 bytes, and the file's name once a unit),
#     and for printf.
# Sizes, not times: they do not depend on the machine's load.
#   bash bench/header_cost.sh [COMPILER...]     (default: g++ clang++)
set -euo pipefail
headers=$(cd "$(dirname "$0")/../headers" && pwd)
compilers=("$@")
((${#compilers[@]})) || compilers=(g++ clang++)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '#include <cstdio>\nint main() { std::printf("%%d\\n", 1); }\n' >"$work/cstdio.cpp"
printf '#include <hlog.hpp>\nint main() { return 0; }\n' >"$work/hlog.cpp"

# A unit with `calls` call sites of `kind` (hlog, WRITE_LOG as the README writes one; HLOG; or
# printf), each with its own format and argument so that no two can be merged.
call_sites() {
    local kind=$1 calls=$2 i
    [ "$kind" = printf ] && echo '#include <cstdio>' || echo '#include <hlog.hpp>'
    echo 'void log_many(int value) {'
    for ((i = 0; i < calls; ++i)); do
        if [ "$kind" = hlog ]; then
            echo "    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, \"call $i: %d\", value + $i);"
        elif [ "$kind" = HLOG ]; then
            echo "    HLOG(INFO, \"call $i: %d\", value + $i);"
        else
            echo "    std::printf(\"call $i: %d\\n\", value + $i);"
        fi
    done
    echo '}'
}

# Every code section of an object, inline functions' own sections included.
text_bytes() { size -A "$1" | awk '$1 ~ /^\.text/ { sum += $2 } END { print sum + 0 }'; }

for cxx in "${compilers[@]}"; do
    command -v "$cxx" >/dev/null || { echo "$cxx: not found, left out"; continue; }
    echo "== $cxx $("$cxx" -dumpversion)"
    for unit in cstdio hlog; do
        "$cxx" -std=c++17 -E -P -I"$headers" "$work/$unit.cpp" >"$work/$unit.i"
        label="<$unit>" && [ "$unit" = hlog ] && label="<hlog.hpp>"
        printf '  preprocessed, #include %-12s %7d lines %9d bytes\n' "$label" \
            "$(wc -l <"$work/$unit.i")" "$(wc -c <"$work/$unit.i")"
    done
    for kind in printf hlog HLOG; do
        for calls in 1 101; do
            call_sites "$kind" "$calls" >"$work/$kind$calls.cpp"
            "$cxx" -std=c++17 -O2 -c -I"$headers" "$work/$kind$calls.cpp" -o "$work/$kind$calls.o"
        done
        one=$(text_bytes "$work/${kind}1.o") many=$(text_bytes "$work/${kind}101.o")
        printf '  code at -O2, %-8s   %5d bytes per call site (.text: %d with 1 call, %d with 101)\n' \
            "$kind" "$(((many - one) / 100))" "$one" "$many"
    done
done
