#!/usr/bin/env bash
# The line expression that the README gives log collectors must parse the demo's output:
# every line, with the time, level and message groups holding what they should, in every shape
# of the time, whether the lines end in \n or \r\n. The demo's command may start with an
# emulator (wine, for a Windows build, whose own lines already end in \r\n).
#   readme_regex_test.sh README DEMO-COMMAND...
set -euo pipefail
readme=$1
shift
regex=$(awk '/<!-- line-regex -->/ { found = 1; next } found && /^```/ { fence++; next } found && fence == 1 { print; exit }' "$readme")
[ -n "$regex" ] || { echo "no expression under <!-- line-regex --> in $readme"; exit 1; }
echo "expression: $regex"
# Each shape of the time HLOG_TIME chooses; each line as it comes, and as Windows text mode
# writes it, ending in \r\n.
for shape in seconds ms us rfc3339 rfc3339-utc; do
    for line_end in '' $'\r'; do
        HLOG_TIME=$shape "$@" | sed "s/\r\?\$/$line_end/" | REGEX="$regex" SHAPE="$shape" perl -ne '
            BEGIN {
                @levels = qw(INFO WARNING ERROR CRITICAL);
                %times = (
                    "seconds" => qr/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/,
                    "ms" => qr/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/,
                    "us" => qr/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}$/,
                    "rfc3339" => qr/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$/,
                    "rfc3339-utc" => qr/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
            }
            chomp;
            /$ENV{REGEX}/ or die "no match: $_\n";
            %got = %+;
            $want = $levels[$. - 1];
            $got{level} eq $want or die "level is \"$got{level}\", not $want: $_\n";
            $got{time} =~ $times{$ENV{SHAPE}} or die "time is \"$got{time}\": $_\n";
            $got{message} eq "This is a logger info" or die "message is \"$got{message}\": $_\n";
            END { $. == 4 or die "$. lines, not 4\n"; print "ok: 4 lines parsed, HLOG_TIME=$ENV{SHAPE}\n"; }'
    done
done
