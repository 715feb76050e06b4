#!/usr/bin/env bash
# lnav, given hlog's format file, must read the time, level and whole message of every record
# in the demo's output and in a sample of multi-line messages, with LF and with CR LF line ends,
# in every shape of the time.
#   lnav_format_test.sh FORMAT_FILE DEMO SAMPLE [EMULATOR...]
# Exits 77 (skipped) where lnav is not installed. With an emulator (wine, for a Windows build)
# the programs' own lines already end in CR LF.
set -euo pipefail
format=$1 demo=$2 sample=$3
emulator=("${@:4}")
# shellcheck source=skip.sh
source "$(dirname "$0")/skip.sh"
command -v lnav >/dev/null || skip "lnav is not installed (apt-get install lnav)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# lnav keeps installed formats under $HOME/.lnav; a home of the test's own leaves the user's alone.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
lnav -i "$format" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

# Each shape of the time HLOG_TIME chooses, in a log of its own, as a program writes one.
for shape in seconds ms us rfc3339 rfc3339-utc; do
    export HLOG_TIME=$shape
    { "${emulator[@]}" "$demo"; "${emulator[@]}" "$sample"; } >"$work/app.log"
    sed 's/\r\?$/\r/' "$work/app.log" >"$work/app-crlf.log"

    # What each record should read as: the line it starts on, its time as written, to the
    # millisecond, its level as lnav names it (UNKNOWN shows as an error), the file and line of
    # a line that shows its source (else empty), and its message with newlines written \n.
    perl -ne '
        s/\r?\n$//;
        if (/^\[(\d{4}-\d\d-\d\d)[ T](\d\d:\d\d:\d\d)(?:\.(\d{3})\d*)?(?:Z|[+-]\d\d:\d\d)?\]:\[([A-Z]+) *\](?::\[([^\]]*):(\d+)\])?--\[(.*)$/) {
            push @records, [$. - 1, "$1 $2." . ($3 // "000"), $4 eq "UNKNOWN" ? "error" : lc $4,
                            $5 // "", $6 // "", $7];
        } else {
            $records[-1][5] .= "\\n$_";
        }
        END { for (@records) { $_->[5] =~ s/\]$//; print join(",", @$_), "\n"; } }
    ' "$work/app.log" >"$work/expected"
    head -n 1 "$work/expected"

    query=";SELECT log_line, log_time, log_level, ifnull(file, ''), ifnull(line, ''),
            replace(replace(log_body, char(13), ''), char(10), '\\n') FROM hlog_log"
    for log in app.log app-crlf.log; do
        lnav -n -c "$query" -c ':write-csv-to -' "$work/$log" >"$work/read" 2>&1 ||
            { cat "$work/read"; echo "lnav failed on $log"; exit 1; }
        # The header row, then one row per record.
        if ! diff <(tail -n +2 "$work/read") "$work/expected"; then
            echo "lnav read $log, HLOG_TIME=$shape, differently (<) from what hlog wrote (>)"
            exit 1
        fi
        echo "ok: $log, HLOG_TIME=$shape, $(wc -l <"$work/expected") records"
    done
done
