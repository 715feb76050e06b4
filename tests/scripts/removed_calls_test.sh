#!/usr/bin/env bash
# The HLOG calls HLOG_ACTIVE_LEVEL removes leave no code: format_check/removed_calls.cpp calls a
# function that is declared and never defined from those calls alone, so it links only if no
# code refers to it. Built at the given optimisation (-O0 included, where nothing else would
# take dead code away), then run, under the emulator when one is given. The program is named
# .exe, which wine needs and Linux minds not; a Windows program's CR LF line ends are read as LF.
#   removed_calls_test.sh COMPILER OPTIMISATION SOURCE_DIR FLAGS [EMULATOR...]
# FLAGS: one word of extra compiler flags ("" for none), such as -DHLOG_POSIX_PORTABLE.
set -euo pipefail
compiler=$1 optimisation=$2 source=$3 flags=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2086 # FLAGS is split on purpose
"$compiler" -std=c++17 "$optimisation" -DHLOG_ACTIVE_LEVEL=WARN -Wall -Wextra -Werror $flags \
    -I"$source/headers" "$source/tests/format_check/removed_calls.cpp" -o "$work/removed_calls.exe" \
    -pthread
echo "ok: linked without the function only removed calls use"
"$@" "$work/removed_calls.exe" | tr -d '\r' >"$work/out"
lines=$(sed -E 's/^\[[^]]*\]//' "$work/out")
want=':[WARNING   ]--[kept 1]
:[ERROR     ]--[kept 2]
:[CRITICAL  ]--[kept 3]'
if [ "$lines" != "$want" ]; then
    echo "wrote:"; cat "$work/out"; echo "expected, after the time:"; echo "$want"; exit 1
fi
echo "ok: the kept calls wrote their lines, and the removed ones evaluated nothing"
