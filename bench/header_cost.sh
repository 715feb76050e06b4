#!/usr/bin/env bash
# What hlog.hpp costs a program that includes it, header-only and compiled once (HLOG_COMPILED),
# beside what the same unit costs through printf, spdlog and glog, so that a change to the
# headers can be weighed:
#   - the preprocessed size of a unit that includes hlog.hpp, against its floor: a unit of the
#     headers from outside hlog that hlog's headers include, as this compiler found them, and
#     nothing else;
#   - the bytes of code at -O2: the .text of a unit with one call, and what each further call
#     site adds (a unit with 101 calls less one with 1, over 100), for WRITE_LOG and for HLOG,
#     whose site also keeps its file and line as data (16 bytes, and the file's name once a
#     unit), against printf's;
#   - the time to compile, at -O2, a unit with one call and one with ten calls of the kinds
#     programs make, written for hlog both ways, for printf, spdlog (its compiled library, as
#     Debian's package gives it, with {fmt} as a library of its own) and glog, and hlog's
#     floors: every unit compiled in turn, RUNS rounds, the CPU seconds (user and system) of
#     each compile; the median of each unit, and for hlog that of its ratio to its floor round
#     by round, with the lowest and highest; and once, the unit that defines hlog's parts when
#     it is compiled once.
# A peer whose headers are not installed is left out, saying so. Sizes do not depend on the
# machine's load; times do, and the rounds and medians are there so that a busy machine moves
# every unit alike.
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

# The same ten calls, and one, through printf, spdlog and glog, each in its own idiom.
cat >"$work/printf10.cpp" <<'EOF'
#include <cstddef>
#include <cstdio>

void log_kinds(int id, const char* name, double ms, std::size_t depth, long bytes, void* at) {
    std::printf("request %d from %s took %.3f ms\n", id, name, ms);
    std::printf("%d %s\n", id, name);
    std::printf("user=%s id=%08x status=%u\n", name, id, 200u);
    std::printf("%-12s|%8d|%08x\n", name, id, id);
    std::printf("queue depth %zu, %5.1f%% full\n", depth, ms);
    std::printf("%s: %ld bytes in %.2f s (%.1f MB/s)\n", name, bytes, ms, ms);
    std::printf("connected to %s:%hu\n", name, static_cast<unsigned short>(id));
    std::printf("open %s failed: %m\n", name);
    std::printf("buffer at %p, %zu bytes\n", at, depth);
    std::printf("done\n");
}
EOF
cat >"$work/spdlog1.cpp" <<'EOF'
#include <spdlog/spdlog.h>

void log_many(int value) { spdlog::info("call 0: {}", value); }
EOF
cat >"$work/spdlog10.cpp" <<'EOF'
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

void log_kinds(int id, const char* name, double ms, std::size_t depth, long bytes, void* at) {
    spdlog::info("request {} from {} took {:.3f} ms", id, name, ms);
    spdlog::info("{} {}", id, name);
    spdlog::warn("user={} id={:08x} status={}", name, id, 200u);
    spdlog::info("{:<12}|{:>8}|{:08x}", name, id, id);
    spdlog::info("queue depth {}, {:5.1f}% full", depth, ms);
    spdlog::info("{}: {} bytes in {:.2f} s ({:.1f} MB/s)", name, bytes, ms, ms);
    spdlog::info("connected to {}:{}", name, static_cast<unsigned short>(id));
    spdlog::error("open {} failed: {}", name, std::strerror(errno));
    spdlog::critical("buffer at {}, {} bytes", at, depth);
    spdlog::info("done");
}
EOF
cat >"$work/glog1.cpp" <<'EOF'
#include <glog/logging.h>

void log_many(int value) { LOG(INFO) << "call 0: " << value; }
EOF
cat >"$work/glog10.cpp" <<'EOF'
#include <glog/logging.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iomanip>

void log_kinds(int id, const char* name, double ms, std::size_t depth, long bytes, void* at) {
    LOG(INFO) << "request " << id << " from " << name << " took " << std::fixed
              << std::setprecision(3) << ms << " ms";
    LOG(INFO) << id << ' ' << name;
    LOG(WARNING) << "user=" << name << " id=" << std::hex << std::setw(8) << std::setfill('0')
                 << id << " status=" << std::dec << 200u;
    LOG(INFO) << std::left << std::setw(12) << name << '|' << std::right << std::setw(8) << id
              << '|' << std::hex << std::setw(8) << std::setfill('0') << id;
    LOG(INFO) << "queue depth " << depth << ", " << std::fixed << std::setw(5)
              << std::setprecision(1) << ms << "% full";
    LOG(INFO) << name << ": " << bytes << " bytes in " << std::fixed << std::setprecision(2) << ms
              << " s (" << std::setprecision(1) << ms << " MB/s)";
    LOG(INFO) << "connected to " << name << ':' << static_cast<unsigned short>(id);
    LOG(ERROR) << "open " << name << " failed: " << std::strerror(errno);
    LOG(ERROR) << "buffer at " << at << ", " << depth << " bytes";
    LOG(INFO) << "done";
}
EOF
spdlog_flags="-DSPDLOG_SHARED_LIB -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL"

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

# The units a round compiles, in turn: each one's name, file and flags (words, or none).
timed_names=() timed_units=() timed_flags=()
timed() {
    timed_names+=("$1")
    timed_units+=("$2")
    timed_flags+=("${3:-}")
}

# Every timed unit compiled in turn, `runs` rounds; each one's seconds in $work/times-NAME.
time_rounds() {
    local cxx=$1 run i
    for i in "${!timed_names[@]}"; do : >"$work/times-${timed_names[i]}"; done
    for ((run = 0; run < runs; ++run)); do
        for i in "${!timed_names[@]}"; do
            # shellcheck disable=SC2086 # the flags are words
            compile_seconds "$cxx" "${timed_units[i]}" ${timed_flags[i]} >>"$work/times-${timed_names[i]}"
        done
    done
}

# The .text of a timed unit at -O2.
timed_text() {
    local cxx=$1 name=$2 i
    for i in "${!timed_names[@]}"; do
        if [ "${timed_names[i]}" = "$name" ]; then
            # shellcheck disable=SC2086 # the flags are words
            "$cxx" -std=c++17 -O2 ${timed_flags[i]} -I"$headers" -c "${timed_units[i]}" -o "$work/text.o"
            text_bytes "$work/text.o"
        fi
    done
}

# One row: a timed unit's compile and code, and against its floor, if it has one, its ratio to
# the floor round by round.
report() {
    local cxx=$1 label=$2 name=$3 floor=${4:-}
    printf '    %-26s %s s %7d bytes of code' "$label" "$(spread <"$work/times-$name")" \
        "$(timed_text "$cxx" "$name")"
    if [ -n "$floor" ]; then
        printf ', %s of its floor, %s s' \
            "$(paste "$work/times-$floor" "$work/times-$name" | awk '{ print ($1 > 0 ? $2 / $1 : 0) }' | spread)" \
            "$(spread <"$work/times-$floor" | cut -d' ' -f1)"
    fi
    echo
}

# Whether `cxx` finds a peer's header.
has_header() { echo "#include <$2>" | "$1" -std=c++17 -x c++ -fsyntax-only - 2>/dev/null; }

for cxx in "${compilers[@]}"; do
    command -v "$cxx" >/dev/null || { echo "$cxx: not found, left out"; continue; }
    echo "== $cxx $("$cxx" -dumpversion), $runs runs of each compile"
    for kind in printf hlog HLOG; do
        for calls in 1 101; do
            call_sites "$kind" "$calls" >"$work/$kind$calls.cpp"
        done
    done
    timed_names=() timed_units=() timed_flags=()
    for mode in header-only compiled; do
        flags=()
        [ "$mode" = compiled ] && flags=(-DHLOG_COMPILED)
        for unit in hlog1 hlog10; do
            floor_of "$cxx" "$work/$unit.cpp" ${flags[@]+"${flags[@]}"} >"$work/floor-$mode-$unit.cpp"
            timed "floor-$mode-$unit" "$work/floor-$mode-$unit.cpp" "${flags[*]:-}"
            timed "$mode-$unit" "$work/$unit.cpp" "${flags[*]:-}"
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
        for kind in hlog HLOG; do
            for calls in 1 101; do
                "$cxx" -std=c++17 -O2 ${flags[@]+"${flags[@]}"} -c -I"$headers" "$work/$kind$calls.cpp" -o "$work/$kind$calls.o"
            done
            one=$(text_bytes "$work/${kind}1.o") many=$(text_bytes "$work/${kind}101.o")
            label=WRITE_LOG && [ "$kind" = HLOG ] && label=HLOG
            printf '  code at -O2, %-9s a unit with 1 call %7d bytes, each further call site %d bytes\n' \
                "$label" "$one" "$(((many - one) / 100))"
        done
    done
    for calls in 1 101; do
        "$cxx" -std=c++17 -O2 -c "$work/printf$calls.cpp" -o "$work/printf$calls.o"
    done
    one=$(text_bytes "$work/printf1.o") many=$(text_bytes "$work/printf101.o")
    printf '  printf: code at -O2, a unit with 1 call %d bytes, each further call site %d bytes\n' \
        "$one" "$(((many - one) / 100))"

    timed printf-1 "$work/printf1.cpp"
    timed printf-10 "$work/printf10.cpp"
    peers=(printf)
    if has_header "$cxx" spdlog/spdlog.h; then
        timed spdlog-1 "$work/spdlog1.cpp" "$spdlog_flags"
        timed spdlog-10 "$work/spdlog10.cpp" "$spdlog_flags"
        peers+=(spdlog)
    else
        echo "  spdlog: its headers are not installed (Debian: libspdlog-dev), left out"
    fi
    if has_header "$cxx" glog/logging.h; then
        timed glog-1 "$work/glog1.cpp"
        timed glog-10 "$work/glog10.cpp"
        peers+=(glog)
    else
        echo "  glog: its headers are not installed (Debian: libgoogle-glog-dev), left out"
    fi
    time_rounds "$cxx"
    echo "  compile at -O2, CPU seconds, the median (lowest..highest) of $runs rounds of every unit in turn:"
    for mode in header-only compiled; do
        report "$cxx" "hlog $mode, 1 call" "$mode-hlog1" "floor-$mode-hlog1"
        report "$cxx" "hlog $mode, 10 calls" "$mode-hlog10" "floor-$mode-hlog10"
    done
    for peer in "${peers[@]}"; do
        report "$cxx" "$peer, 1 call" "$peer-1"
        report "$cxx" "$peer, 10 calls" "$peer-10"
    done
    printf '  compile at -O2, the unit with HLOG_IMPLEMENTATION, once: %s s\n' \
        "$(compile_seconds "$cxx" "$root/src/hlog_compiled.cpp" -DHLOG_COMPILED)"
done
