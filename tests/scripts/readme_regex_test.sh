#!/usr/bin/env bash
# The line expression that the README gives log collectors must parse the demo's output:
# every line, with the time, level and message groups holding what they should, whether the
# lines end in \n or \r\n. The demo's command may start with an emulator (wine, for a Windows
# build, whose own lines already end in \r\n).
#   readme_regex_test.sh README DEMO-COMMAND...
set -euo pipefail
readme=$1
shift
regex=$(awk '/<!-- line-regex -->/ { found = 1; next } found && /^```/ { fence++; next } found && fence == 1 { print; exit }' "$readme")
[ -n "$regex" ] || { echo "no expression under <!-- line-regex --> in $readme"; exit 1; }
echo "expression: $regex"
# Each line as it comes, and as Windows text mode writes it, ending in \r\n.
for line_end in '' $'\r'; do
    "$@" | sed "s/\r\?\$/$line_end/" | REGEX="$regex" perl -ne '
        BEGIN { @levels = qw(INFO WARNING ERROR CRITICAL); }
        chomp;
        /$ENV{REGEX}/ or die "no match: $_\n";
        %got = %+;
        $want = $levels[$. - 1];
        $got{level} eq $want or die "level is \"$got{level}\", not $want: $_\n";
        $got{time} =~ /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/ or die "time is \"$got{time}\": $_\n";
        $got{message} eq "This is a logger info" or die "message is \"$got{message}\": $_\n";
        END { $. == 4 or die "$. lines, not 4\n"; print "ok: 4 lines parsed\n"; }'
done
