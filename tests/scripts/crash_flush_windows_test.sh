#!/usr/bin/env bash
# On Windows, after hlog::flush_on_crash() every line a program logged before it died is in its
# output: after abort(), an access violation and an uncaught exception. The lines are far more
# than the flush budget lets out, so without the call the last of them would be lost (under
# wine, whose abort() flushes the streams itself, only after the access violation). The child's
# command may start with an emulator (wine), whose crash report may follow the lines.
#   crash_flush_windows_test.sh CRASH-LINES-COMMAND...
set -uo pipefail
lines=5000
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
for how in abort segv terminate; do
    "$@" "$how" "$lines" >"$out" 2>/dev/null
    status=$?
    # abort() ends a Windows program with status 3; wine's report of an access violation
    # leaves the status to its debugger, so that one is not checked.
    if [ "$how" != segv ] && [ "$status" -ne 3 ]; then
        echo "$how: exit status $status, not 3"
        failed=1
    fi
    if ! LINES_WANTED=$lines perl -ne '
            next unless /--\[line #(\d+)\]\r?$/;
            $1 == $next or die "line #$1 where #$next belongs\n";
            $next++;
            END { $next == $ENV{LINES_WANTED} or die "$next lines of $ENV{LINES_WANTED}\n"; }' "$out"
    then
        echo "$how: lines missing"
        failed=1
    else
        echo "$how: all $lines lines there"
    fi
done
exit $failed
