#!/usr/bin/env bash
# What hlog.hpp costs a program that includes it, header-only and compiled once (HLOG_COMPILED),
# so that a change to the headers can be weighed:
#   - the preprocessed size of a unit that includes it, against its floor: a unit of the headers
#     from outside hlog that hlog's headers include, as this compiler found them, and nothing
#     else;
#   - the bytes of code at -O2: the .text of a unit with one call, and what each further call
#     site adds (a unit with 101 calls less one with 1, over 100), against printf's;
#   - the time to compile, at -O2, a unit with one call and one with ten calls of the kinds
#     programs make, against its floor: the two compiled in turn RUNS times, CPU seconds (user
#     and system) of each run, and the median of each and of the ratios pair by pair, with the
#     lowest and highest; and once, the unit that defines hlog's parts when it is compiled once.
# Sizes do not depend on the machine's load; times do, and the pairs and medians are there so
# that a busy machine moves both sides alike.
#   bash bench/header_cost.sh [-n RUNS] [COMPILER...]     (default: 11 runs; g++ clang++)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
headers=$root/headers
runs=11
if [ "${1:-}" = -n ]; then
    runs=$2
    shift 2
fi
compilers=("$@")
((${#compilers[@]})) || compilers=(g++ clang++)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A unit with `calls` call sites of `kind` (hlog, as the README writes one, or printf), each with
# its own format and argument so that no two can be merged.
call_sites() {
    local kind=$1 calls=$2 i
    [ "$kind" = hlog ] && echo '#include <hlog.hpp>' || echo '#include <cstdio>'
    echo 'void log_many(int value) {'
    for ((i = 0; i < calls; ++i)); do
        if [ "$kind" = hlog ]; then
            echo "    hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, \"call $i: %d\", value + $i);"
        else
            echo "    std::printf(\"call $i: %d\\n\", value + $i);"
        fi
    done
    echo '}'
}

# Ten calls of the kinds programs make: numbers, text, floats, widths, a size and a pointer.
cat >"$work/hlog10.cpp" <<'EOF'
#include <hlog.hpp>

#include <cstddef>

void log_kinds(int id, const char* name, double ms, std::size_t depth, long bytes, void* at) {
    hlog* const log = hlog::getLogger();
    log->WRITE_LOG(hlog_level::HLOG_INFO, "request %d from %s took %.3f ms", id, name, ms);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "%d %s", id, name);
    log->WRITE_LOG(hlog_level::HLOG_WARN, "user=%s id=%08x status=%u", name, id, 200u);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "%-12s|%8d|%08x", name, id, id);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "queue depth %zu, %5.1f%% full", depth, ms);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "%s: %ld bytes in %.2f s (%.1f MB/s)", name, bytes, ms, ms);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "connected to %s:%hu", name, static_cast<unsigned short>(id));
    log->WRITE_LOG(hlog_level::HLOG_ERR, "open %s failed: %m", name);
    log->WRITE_LOG(hlog_level::HLOG_CRIT, "buffer at %p, %zu bytes", at, depth);
    log->WRITE_LOG(hlog_level::HLOG_INFO, "done");
}
EOF

# Every code section of an object, inline functions' own sections included.
text_bytes() { size -A "$1" | awk '$1 ~ /^\.text/ { sum += $2 } END { print sum + 0 }'; }

# The headers from outside hlog that hlog's headers (or the unit) include themselves, in the
# order the compiler first met them, spelt as hlog spells them: from its -H list of every
# header it opened, each at its depth.
floor_of() {
    local cxx=$1 unit=$2
    shift 2
    local spellings
    spellings=$(sed -n 's/^#include <\(.*\)>.*/\1/p' "$headers"/*.hpp | sort -u)
    "$cxx" -std=c++17 "$@" -I"$headers" -H -fsyntax-only "$unit" 2>&1 >/dev/null |
        awk -v ours="$headers/" -v spellings="$spellings" '
            BEGIN { n = split(spellings, spelt, "\n") }
            /^\.+ / {
                depth = length($1); path = $2
                stack[depth] = path
                parent = depth == 1 ? "" : stack[depth - 1]
                if ((depth == 1 || index(parent, ours) == 1) && index(path, ours) != 1 && !seen[path]++) {
                    for (i = 1; i <= n; ++i) {
                        s = spelt[i]
                        if (substr(path, length(path) - length(s)) == "/" s) { print "#include <" s ">"; break }
                    }
                }
            }'
}

# CPU seconds, user and system, of one compile at -O2.
compile_seconds() {
    local cxx=$1 unit=$2 t
    shift 2
    TIMEFORMAT='%3U %3S'
    t=$({ time "$cxx" -std=c++17 -O2 "$@" -I"$headers" -c "$unit" -o "$work/timed.o" 2>/dev/null; } 2>&1)
    awk '{ printf "%.3f\n", $1 + $2 }' <<<"$t"
}

# median, lowest and highest of the numbers on standard input
spread() { sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                               printf "%.3f (%.3f..%.3f)", m, v[1], v[NR] }'; }

# The unit and its floor compiled in turn, `runs` times.
timed_pairs() {
    local cxx=$1 unit=$2 floor=$3 label=$4 run
    shift 4
    : >"$work/pairs"
    for ((run = 0; run < runs; ++run)); do
        echo "$(compile_seconds "$cxx" "$floor" "$@") $(compile_seconds "$cxx" "$unit" "$@")" >>"$work/pairs"
    done
    printf '  compile at -O2, %-34s %s s, its floor %s s: %s of it\n' "$label" \
        "$(awk '{ print $2 }' "$work/pairs" | spread)" "$(awk '{ print $1 }' "$work/pairs" | spread)" \
        "$(awk '{ print ($1 > 0 ? $2 / $1 : 0) }' "$work/pairs" | spread)"
}

for cxx in "${compilers[@]}"; do
    command -v "$cxx" >/dev/null || { echo "$cxx: not found, left out"; continue; }
    echo "== $cxx $("$cxx" -dumpversion), $runs runs of each compile"
    for kind in printf hlog; do
        for calls in 1 101; do
            call_sites "$kind" "$calls" >"$work/$kind$calls.cpp"
        done
    done
    for mode in header-only compiled; do
        flags=()
        [ "$mode" = compiled ] && flags=(-DHLOG_COMPILED)
        for unit in hlog1 hlog10; do
            floor_of "$cxx" "$work/$unit.cpp" ${flags[@]+"${flags[@]}"} >"$work/floor-$mode-$unit.cpp"
        done
        cp "$work/floor-$mode-hlog1.cpp" "$work/floor-$mode.cpp"
        for unit in "floor-$mode" hlog1; do
            "$cxx" -std=c++17 ${flags[@]+"${flags[@]}"} -E -P -I"$headers" "$work/$unit.cpp" >"$work/$unit.i"
        done
        floor_lines=$(wc -l <"$work/floor-$mode.i") unit_lines=$(wc -l <"$work/hlog1.i")
        echo "  $mode: the floor includes $(grep -c '^#include' "$work/floor-$mode.cpp") headers:" \
            "$(sed -n 's/^#include <\(.*\)>/\1/p' "$work/floor-$mode.cpp" | tr '\n' ' ')"
        printf '  preprocessed, #include <hlog.hpp>  %7d lines %9d bytes, its floor %7d lines %9d bytes: %.2f of it\n' \
            "$unit_lines" "$(wc -c <"$work/hlog1.i")" "$floor_lines" "$(wc -c <"$work/floor-$mode.i")" \
            "$(awk -v a="$unit_lines" -v b="$floor_lines" 'BEGIN { print a / b }')"
        for calls in 1 101; do
            "$cxx" -std=c++17 -O2 ${flags[@]+"${flags[@]}"} -c -I"$headers" "$work/hlog$calls.cpp" -o "$work/hlog$calls.o"
        done
        one=$(text_bytes "$work/hlog1.o") many=$(text_bytes "$work/hlog101.o")
        printf '  code at -O2, a unit with 1 call   %7d bytes, each further call site %d bytes\n' \
            "$one" "$(((many - one) / 100))"
        timed_pairs "$cxx" "$work/hlog1.cpp" "$work/floor-$mode-hlog1.cpp" "1 call" ${flags[@]+"${flags[@]}"}
        timed_pairs "$cxx" "$work/hlog10.cpp" "$work/floor-$mode-hlog10.cpp" "10 calls" ${flags[@]+"${flags[@]}"}
    done
    printf '  compile at -O2, the unit with HLOG_IMPLEMENTATION, once: %s s\n' \
        "$(compile_seconds "$cxx" "$root/src/hlog_compiled.cpp" -DHLOG_COMPILED)"
    for calls in 1 101; do
        "$cxx" -std=c++17 -O2 -c "$work/printf$calls.cpp" -o "$work/printf$calls.o"
    done
    one=$(text_bytes "$work/printf1.o") many=$(text_bytes "$work/printf101.o")
    printf '  printf: code at -O2, a unit with 1 call %d bytes, each further call site %d bytes\n' \
        "$one" "$(((many - one) / 100))"
done
