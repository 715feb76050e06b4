#!/usr/bin/env bash
# Each collector set-up in extras/collectors/, and the README's expression, must read the corpus
# of hard records (collector_corpus) as hlog wrote them: every record's time, level and whole
# message, with LF line ends and with CR LF, in every shape of the time. The daemons (syslog-ng, rsyslog) run for real on
# the file; for the collectors Debian does not have, their expressions run in their engine:
# Fluent Bit's under Ruby (Onigmo), Promtail's and Vector's under Go's regexp (RE2 syntax, as
# Rust's regex, which Vector uses, also speaks), the README's under Python's re and node.
#   collectors_test.sh ENGINE SOURCE_DIR CORPUS
# ENGINE: syslog-ng, rsyslog, fluent-bit, promtail, vector, readme-python or readme-node.
# Exits 77 (skipped), saying why, where the engine is not installed. rsyslog may be an unpacked
# package: HLOG_RSYSLOG_ROOT names the folder it was unpacked into (see .ci/run).
set -euo pipefail
engine=$1 source=$2 corpus=$3
extras=$source/extras/collectors
records="python3 $source/tests/scripts/collector_records.py"
skip() { echo "skipped: $*"; exit 77; }

# The engine's command, found before any work is done.
case $engine in
syslog-ng)
    command -v syslog-ng >/dev/null || skip "syslog-ng is not installed (apt-get install syslog-ng-core)" ;;
rsyslog)
    rsyslogd=$(command -v rsyslogd || true)
    [ -n "$rsyslogd" ] || [ ! -x /usr/sbin/rsyslogd ] || rsyslogd=/usr/sbin/rsyslogd
    modules=()
    if [ -z "$rsyslogd" ] && [ -n "${HLOG_RSYSLOG_ROOT:-}" ]; then
        rsyslogd=$HLOG_RSYSLOG_ROOT/usr/sbin/rsyslogd
        modules=(-M "$(dirname "$(ls "$HLOG_RSYSLOG_ROOT"/usr/lib/*/rsyslog/imfile.so)")")
    fi
    [ -n "$rsyslogd" ] && [ -x "$rsyslogd" ] ||
        skip "rsyslogd is not installed, nor unpacked where HLOG_RSYSLOG_ROOT says (see .ci/run)" ;;
fluent-bit)
    command -v ruby >/dev/null || skip "ruby is not installed (apt-get install ruby)" ;;
promtail | vector)
    go=$(command -v go || ls /usr/lib/go-*/bin/go 2>/dev/null | tail -n 1 || true)
    [ -n "$go" ] || skip "Go is not installed (apt-get install golang-1.19-go)" ;;
readme-python) ;;
readme-node)
    command -v node >/dev/null || skip "node is not installed (apt-get install nodejs)" ;;
*)
    echo "unknown engine $engine"; exit 2 ;;
esac

work=$(mktemp -d)
daemon=""
cleanup() {
    if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The corpus once in each shape of the time HLOG_TIME chooses, one after another in one log, as
# hlog writes it and as a Windows program's text-mode output would end its lines.
shapes="seconds ms us rfc3339 rfc3339-utc"
: >"$work/lf.log"
: >"$work/expected.json"
for shape in $shapes; do
    TZ=UTC HLOG_TIME=$shape "$corpus" >>"$work/lf.log"
    "$corpus" expected >>"$work/expected.json"
done
sed 's/$/\r/' "$work/lf.log" >"$work/crlf.log"
for log in lf crlf; do
    $records reference "$work/$log.log" >"$work/$log.ref"
done
# Once hlog escapes control characters from arguments, the forged record must not appear.
escaped=no
! grep -rqs escape_controls "$source/headers" || escaped=yes
$records check "$work/lf.ref" "$work/expected.json" "$escaped"

# A daemon's set-up, with its paths moved into the work folder: config_for FILE
config_for() {
    sed -e "s|/var/log/app/|$work/run/|g" -e "s|/var/spool/rsyslog|$work/run/spool|g" "$1" \
        >"$work/run/collector.conf"
}

# Runs a daemon over $work/run/app.log until it has written as many records as there are, or
# 30 s have gone: run_daemon COMMAND...
run_daemon() {
    local want
    want=$(wc -l <"$work/lf.ref")
    "$@" >"$work/run/daemon.log" 2>&1 &
    daemon=$!
    local round got
    for round in 1 2; do
        for _ in $(seq 300); do
            got=$({ cat "$work/run/app.json" 2>/dev/null || true; } | wc -l)
            [ "$got" -ge "$want" ] && break 2
            kill -0 "$daemon" 2>/dev/null || break 2
            sleep 0.1
        done
        # The last record goes out when the daemon's read timeout fires, which on a machine
        # busy with a whole test run has been seen not to happen for over 30 s. A line that
        # starts a record of its own pushes it out instead, and says so: the set-up's reading
        # of it is what is checked, not the daemon's timer.
        [ "$round" = 1 ] && [ "$got" -eq $((want - 1)) ] || break
        echo "note: $engine had not written the last record after 30 s; a new record's line pushes it out" >&2
        printf '[9999-12-31 23:59:59]:[INFO      ]--[pushes the last record out]\n' >>"$work/run/app.log"
    done
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    daemon=""
    [ -s "$work/run/app.json" ] || { cat "$work/run/daemon.log"; echo "$engine wrote no record"; exit 1; }
}

# Reads $work/LOG.log with the engine and prints one JSON object a record: read_with LOG
read_with() {
    local log=$work/$1.log
    case $engine in
    syslog-ng)
        rm -rf "$work/run" && mkdir -p "$work/run" && cp "$log" "$work/run/app.log"
        config_for "$extras/syslog-ng.conf"
        run_daemon syslog-ng -F -f "$work/run/collector.conf" --no-caps \
            --persist-file="$work/run/persist" --pidfile="$work/run/pid" --control="$work/run/ctl"
        grep -v "pushes the last record out" "$work/run/app.json" || true ;;
    rsyslog)
        rm -rf "$work/run" && mkdir -p "$work/run/spool" && cp "$log" "$work/run/app.log"
        config_for "$extras/rsyslog.conf"
        run_daemon "$rsyslogd" -n -f "$work/run/collector.conf" -i "$work/run/pid" "${modules[@]}"
        grep -v "pushes the last record out" "$work/run/app.json" || true ;;
    fluent-bit)
        ruby -e '
            require "json"
            conf = File.read(ARGV[0])
            rules = conf.scan(%r{^\s*rule\s+"([^"]+)"\s+"/(.*)/"\s+"([^"]+)"})
            start = Regexp.new(rules.assoc("start_state")[1])
            cont = Regexp.new(rules.assoc("cont")[1])
            line = Regexp.new(conf[/^\s*Regex\s+(.*)$/, 1])
            records = []
            File.binread(ARGV[1]).force_encoding("UTF-8").chomp("\n").split("\n", -1).each do |text|
                if records.empty? || start.match?(text) || !cont.match?(text)
                    records << text.dup
                else
                    records[-1] << "\n" << text
                end
            end
            records.each do |record|
                m = line.match(record)
                puts JSON.generate(m ? m.named_captures : {"unparsed" => record.chomp("\r")})
            end' "$extras/fluent-bit.conf" "$log" ;;
    promtail)
        go_read "$(sed -n "s/^ *firstline: '\(.*\)'$/\1/p" "$extras/promtail.yaml")" \
            "$(sed -n "s/^ *expression: '\(.*\)'$/\1/p" "$extras/promtail.yaml")" "$log" ;;
    vector)
        go_read "$(sed -n "s/^start_pattern = '\(.*\)'$/\1/p" "$extras/vector.toml")" \
            "$(sed -n "s/^parsed = parse_regex!(\.message, r'\(.*\)')$/\1/p" "$extras/vector.toml")" "$log" ;;
    readme-python)
        # As the README says for Python: the expression with (?P<name>...), and (?s) in front.
        REGEX=$(readme_regex line-regex) python3 -c '
import json, os, re, sys
start, line = re.compile(r"\[\d{4}-"), re.compile("(?s)" + os.environ["REGEX"])
records = []
for text in open(sys.argv[1], encoding="utf-8", newline="").read()[:-1].split("\n"):
    if start.match(text) or not records:
        records.append(text)
    else:
        records[-1] += "\n" + text
for record in records:
    m = line.match(record)
    print(json.dumps(m.groupdict() if m else {"unparsed": record.removesuffix("\r")}, ensure_ascii=False))' "$log" ;;
    readme-node)
        # As the README says for JavaScript: the expression with (?<name>...), and the s flag.
        REGEX=$(readme_regex line-regex-js) node -e '
const fs = require("fs");
const start = /^\[\d{4}-/, line = new RegExp(process.env.REGEX, "s");
const records = [];
for (const text of fs.readFileSync(process.argv[1], "utf8").slice(0, -1).split("\n")) {
    if (start.test(text) || !records.length) records.push(text);
    else records[records.length - 1] += "\n" + text;
}
const out = records.map((record) => {
    const m = line.exec(record);
    return JSON.stringify(m ? {...m.groups} : {unparsed: record.replace(/\r$/, "")});
});
fs.writeSync(1, out.join("\n") + "\n");' "$log" ;;
    esac
}

go_read() {
    [ -n "$1" ] && [ -n "$2" ] || { echo "no expression found in the $engine set-up"; exit 1; }
    GOCACHE=$work/go-cache GOPATH=$work/go-path GOPROXY=off GOFLAGS= GOTOOLCHAIN=local \
        "$go" run "$source/tests/scripts/collector_regexp.go" "$@"
}

# The expression under <!-- NAME --> in the README: readme_regex NAME
readme_regex() {
    awk -v mark="<!-- $1 -->" '$0 == mark { found = 1; next }
        found && /^```/ { fence++; next } found && fence == 1 { print; exit }' "$source/README.md"
}

# The daemons take every CR away; the expressions alone drop the one at a record's end.
for log in lf crlf; do
    case $engine in
    syslog-ng | rsyslog) want=$work/lf.ref ;;
    *) want=$work/$log.ref ;;
    esac
    read_with "$log" >"$work/$log.got"
    echo "$engine, $log line ends, HLOG_TIME each of: $shapes"
    $records compare "$want" "$work/$log.got"
done
