#!/usr/bin/env bash
# Against the real systemd-journald: a child whose stdout is connected to the journal's stream
# socket, as systemd connects a service's, with JOURNAL_STREAM set as systemd sets it. The
# journal must store each line as hlog wrote it, the mark taken off, with its level's priority,
# so that journalctl -p err shows just the ERROR, CRITICAL and UNKNOWN lines. journald runs in
# a private mount namespace, with tmpfs over /run and /var/log/journal, so the machine's own
# journal is left alone.
#   journald_test.sh JOURNAL_CHILD
# Exits 77 (skipped), saying why, where journald cannot be started here.
set -euo pipefail
if [ "$1" = --inside ]; then
    inside=yes
    shift
fi
child=$1
journald=/lib/systemd/systemd-journald
# shellcheck source=skip.sh
source "$(dirname "$0")/skip.sh"
[ -x "$journald" ] || skip "$journald is not installed (apt-get install systemd)"
command -v journalctl >/dev/null || skip "journalctl is not installed (apt-get install systemd)"

if [ -z "${inside:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "a private mount namespace for journald needs root"
    unshare -m --propagation private true 2>/dev/null || skip "unshare -m is not allowed here"
    exec timeout 60 unshare -m --propagation private bash "$0" --inside "$child"
fi

# In the namespace: a journald of the test's own.
mount -t tmpfs tmpfs /run
mkdir -p /var/log/journal
mount -t tmpfs tmpfs /var/log/journal
work=$(mktemp -d)
"$journald" >"$work/journald.log" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
    [ -S /run/systemd/journal/stdout ] && break
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
done
[ -S /run/systemd/journal/stdout ] || { cat "$work/journald.log"; skip "journald did not start here"; }

# The stream's header as systemd writes it for a service: identifier, unit, priority,
# level_prefix, forward to syslog, to kmsg, to the console; then the child's stdout is the
# socket, and JOURNAL_STREAM names it.
python3 - "$child" <<'PY'
import os, socket, sys
stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
stream.connect("/run/systemd/journal/stdout")
stream.sendall(b"hlog-journal-test\n\n6\n1\n0\n0\n0\n")
status = os.fstat(stream.fileno())
env = dict(os.environ, JOURNAL_STREAM=f"{status.st_dev}:{status.st_ino}")
pid = os.fork()
if pid == 0:
    os.dup2(stream.fileno(), 1)
    os.execve(sys.argv[1], [sys.argv[1], "levels"], env)
stream.close()
_, code = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(code))
PY

stamp='\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]'
want='[T]:[ERROR     ]--[error 3]
[T]:[CRITICAL  ]--[critical 4]
[T]:[UNKNOWN   ]--[unknown 5]
[T]:[CRITICAL  ]--[first
second [x]
]
[T]:[ERROR     ]:[journal_child.cpp:N]--[sited
over lines]'
# journald stores a volatile journal under /run/log/journal/MACHINE-ID; the last lines may
# take a moment.
for _ in $(seq 50); do
    got=$(journalctl -D /run/log/journal/* -t hlog-journal-test -p err -o cat --no-pager 2>/dev/null |
        sed -E -e "s/$stamp/[T]/" -e 's/:\[journal_child\.cpp:[0-9]+\]/:[journal_child.cpp:N]/')
    [ "$got" = "$want" ] && break
    sleep 0.1
done
if [ "$got" != "$want" ]; then
    echo "journalctl -p err showed:"; echo "$got"; echo "expected:"; echo "$want"
    journalctl -D /run/log/journal/* -t hlog-journal-test -o export --no-pager | grep -a -E '^(PRIORITY|MESSAGE)='
    exit 1
fi
echo "ok: journalctl -p err shows the ERROR, CRITICAL and UNKNOWN lines as hlog wrote them"
all=$(journalctl -D /run/log/journal/* -t hlog-journal-test -o cat --no-pager | wc -l)
[ "$all" -eq 12 ] || { echo "$all lines in the journal, not 12"; exit 1; }
echo "ok: all 12 lines are in the journal"
# DEBUG's priority is the one below info's.
above_debug=$(journalctl -D /run/log/journal/* -t hlog-journal-test -p info -o cat --no-pager | wc -l)
[ "$above_debug" -eq 11 ] || { echo "$above_debug lines from info up, not 11"; exit 1; }
debug=$(journalctl -D /run/log/journal/* -t hlog-journal-test -p debug..debug -o cat --no-pager |
    sed -E "s/$stamp/[T]/")
[ "$debug" = '[T]:[DEBUG     ]--[debug 0]' ] || { echo "at priority debug: $debug"; exit 1; }
echo "ok: the DEBUG line alone has priority debug"
