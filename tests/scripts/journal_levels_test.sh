#!/usr/bin/env bash
# With JOURNAL_STREAM naming the very file that is standard output, as systemd names a service's
# journal stream, every line, and every line of a multi-line message, starts with its level's
# priority mark; with it naming another file, or unset, no byte changes. A stdout reopened
# elsewhere loses the marks from the next second on.
#   journal_levels_test.sh JOURNAL_CHILD
set -euo pipefail
child=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stamp='\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]'
# The lines with their time text written T, and the line numbers of their source N.
untimed() { sed -E -e "s/$stamp/[T]/" -e 's/:\[journal_child\.cpp:[0-9]+\]/:[journal_child.cpp:N]/' "$1"; }
plain='[T]:[DEBUG     ]--[debug 0]
[T]:[INFO      ]--[info 1]
[T]:[WARNING   ]--[warning 2]
[T]:[ERROR     ]--[error 3]
[T]:[CRITICAL  ]--[critical 4]
[T]:[UNKNOWN   ]--[unknown 5]
[T]:[CRITICAL  ]--[first
second [x]
]
[T]:[WARNING   ]:[journal_child.cpp:N]--[sited 6]
[T]:[ERROR     ]:[journal_child.cpp:N]--[sited
over lines]'
marked='<7>[T]:[DEBUG     ]--[debug 0]
<6>[T]:[INFO      ]--[info 1]
<4>[T]:[WARNING   ]--[warning 2]
<3>[T]:[ERROR     ]--[error 3]
<2>[T]:[CRITICAL  ]--[critical 4]
<3>[T]:[UNKNOWN   ]--[unknown 5]
<2>[T]:[CRITICAL  ]--[first
<2>second [x]
<2>]
<4>[T]:[WARNING   ]:[journal_child.cpp:N]--[sited 6]
<3>[T]:[ERROR     ]:[journal_child.cpp:N]--[sited
<3>over lines]'
expect() {
    if [ "$(untimed "$2")" != "$3" ]; then
        echo "$1: got"; cat "$2"; echo "expected"; echo "$3"; exit 1
    fi
    echo "ok: $1"
}

: >"$work/out"
: >"$work/other"
stream=$(stat -c '%d:%i' "$work/out")
# Each way the stream is buffered: straight into the buffer, or the line finished first.
for buffering in buffered line none; do
    env JOURNAL_STREAM="$stream" "$child" levels "$buffering" >"$work/out"
    expect "stdout is the journal's stream ($buffering)" "$work/out" "$marked"
done
env JOURNAL_STREAM="$(stat -c '%d:%i' "$work/other")" "$child" levels >"$work/out"
expect "JOURNAL_STREAM names another file" "$work/out" "$plain"
for value in '' "$stream:1" "x$stream" "${stream%%:*}"; do
    env JOURNAL_STREAM="$value" "$child" levels >"$work/out"
    expect "JOURNAL_STREAM=\"$value\"" "$work/out" "$plain"
done
env -u JOURNAL_STREAM "$child" levels >"$work/out"
expect "JOURNAL_STREAM unset" "$work/out" "$plain"

JOURNAL_STREAM=$stream "$child" reopen "$work/reopened" >"$work/out"
expect "the line before stdout was reopened" "$work/out" '<3>[T]:[ERROR     ]--[before]'
expect "the line a second after stdout was reopened" "$work/reopened" '[T]:[ERROR     ]--[after]'
