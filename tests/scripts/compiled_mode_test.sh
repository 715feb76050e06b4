#!/usr/bin/env bash
# hlog built into a program of many units header-only and compiled once writes the same lines,
# and a program whose units do not all build it one way fails to link, naming the fault.
#   compiled_mode_test.sh same-lines HEADER_ONLY_PROGRAM COMPILED_PROGRAM [EMULATOR...]
#       runs the two builds of tests/many_units and compares what they write;
#   compiled_mode_test.sh by-hand CXX HEADERS UNITS WORK [FLAG...]
#       builds tests/many_units (UNITS) with the compiler alone, header-only and compiled once
#       (-DHLOG_COMPILED and one unit with HLOG_IMPLEMENTATION), compares what they write, and
#       links the mixes that must fail.
set -euo pipefail

# The time each line begins with, whatever its shape, text line or JSON, as one word; the rest
# is compared byte for byte.
timeless() {
    sed -E -e 's/^\[[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9:.]+[^]]*\]/[time]/' \
        -e 's/^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[^"]*"/{"time":"time"/'
}

# What the program writes: every line but the dropped one, each unit's in order.
check_lines() {
    local out=$1 lines
    lines=$(wc -l <"$out")
    # 44 lines, one of them a message of two, and not the dropped ones; 10 of them JSON, and 4
    # lines show their source.
    [ "$lines" -eq 45 ] || { echo "$lines lines, not 45:"; cat "$out"; return 1; }
    [ "$(grep -c '^{"time":"time","level":"' "$out")" -eq 10 ] || { echo "not 10 JSON lines:"; cat "$out"; return 1; }
    [ "$(grep -cE '\[macros\.cpp:[0-9]+\]|"file":"macros\.cpp","line":[0-9]+' "$out")" -eq 4 ] ||
        { echo "not 4 lines with their source:"; cat "$out"; return 1; }
    grep -q 'one logger for every unit: yes' "$out" || { echo "the units had more than one logger"; cat "$out"; return 1; }
    if grep -q 'dropped' "$out"; then echo "a line below the threshold was written"; return 1; fi
}

same_lines() {
    local header_only=$1 compiled=$2 work
    shift 2
    work=$(mktemp -d)
    trap 'rm -rf "$work"' RETURN
    "$@" "$header_only" | timeless >"$work/header-only.txt"
    "$@" "$compiled" | timeless >"$work/compiled.txt"
    check_lines "$work/header-only.txt"
    if ! cmp -s "$work/header-only.txt" "$work/compiled.txt"; then
        echo "header-only and compiled once differ:"
        diff "$work/header-only.txt" "$work/compiled.txt" || true
        return 1
    fi
    echo "ok: the same $(wc -l <"$work/compiled.txt") lines header-only and compiled once"
}

# Links objects that must not make a program; the linker must say `name`.
fails_naming() {
    local what=$1 name=$2
    shift 2
    if "$cxx" "$@" -pthread -o "$work/mix" >"$work/mix.log" 2>&1; then
        echo "$what: linked, and must not"; return 1
    fi
    grep -q "$name" "$work/mix.log" || { echo "$what: the linker did not name $name:"; cat "$work/mix.log"; return 1; }
    echo "ok, fails naming $name: $what"
}

by_hand() {
    cxx=$1 headers=$2 units=$3 work=$4
    shift 4
    local flags=(-std=c++17 -O2 "$@" -I"$headers")
    local unit objects=()
    rm -rf "$work" && mkdir -p "$work"
    # shellcheck disable=SC2206 # the units' paths have no spaces
    local sources=("$units"/main.cpp "$units"/numbers.cpp "$units"/text.cpp "$units"/settings.cpp
                   "$units"/shapes.cpp "$units"/macros.cpp)
    "$cxx" "${flags[@]}" "${sources[@]}" -pthread -o "$work/header-only"
    for unit in "${sources[@]}" "$units/hlog_unit.cpp"; do
        "$cxx" "${flags[@]}" -DHLOG_COMPILED -c "$unit" -o "$work/$(basename "$unit" .cpp).o"
    done
    for unit in "${sources[@]}"; do
        objects+=("$work/$(basename "$unit" .cpp).o")
    done
    "$cxx" "${objects[@]}" "$work/hlog_unit.o" -pthread -o "$work/compiled"
    same_lines "$work/header-only" "$work/compiled"

    fails_naming "compiled units without the unit that defines HLOG_IMPLEMENTATION" \
        hlog_compiled_mode_needs_exactly_one_unit_that_defines_HLOG_IMPLEMENTATION "${objects[@]}"
    fails_naming "two units that define HLOG_IMPLEMENTATION" \
        hlog_compiled_mode_needs_exactly_one_unit_that_defines_HLOG_IMPLEMENTATION \
        "${objects[@]}" "$work/hlog_unit.o" "$work/hlog_unit.o"
    # GCC's inline variables on ELF take a definition that only their like can join; Clang's
    # are weak, and the linker keeps the one plain definition without a word.
    "$cxx" "${flags[@]}" -c "$units/numbers.cpp" -o "$work/numbers-header-only.o"
    local mixed=("$work/main.o" "$work/numbers-header-only.o" "$work/text.o" "$work/settings.o"
                 "$work/shapes.o" "$work/macros.o")
    # Read whole before it is searched: grep -q would stop at the first match, and the
    # compiler, written to a closed pipe, fail the test under pipefail.
    local predefined
    predefined=$("$cxx" -dM -E -x c++ /dev/null)
    if [[ $predefined == *__clang__* ]]; then
        echo "not told by this compiler's objects: a header-only unit beside HLOG_IMPLEMENTATION's"
    else
        fails_naming "a header-only unit beside the unit that defines HLOG_IMPLEMENTATION" \
            hlog_every_unit_needs_HLOG_COMPILED_when_one_defines_HLOG_IMPLEMENTATION \
            "${mixed[@]}" "$work/hlog_unit.o"
    fi
}

case $1 in
same-lines) shift; same_lines "$@" ;;
by-hand) shift; by_hand "$@" ;;
*) echo "unknown mode $1"; exit 2 ;;
esac
