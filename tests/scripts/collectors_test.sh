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
# shellcheck source=skip.sh
source "$(dirname "$0")/skip.sh"
# shellcheck source=collector_daemons.sh
source "$source/tests/scripts/collector_daemons.sh"

# The engine's command, found before any work is done.
case $engine in
syslog-ng | rsyslog)
    find_daemon ;;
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

start_work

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

# Reads $work/LOG.log with the engine and prints one JSON object a record: read_with LOG
read_with() {
    local log=$work/$1.log
    case $engine in
    syslog-ng | rsyslog)
        # A text record's last line waits for the daemon's read timeout; should that not fire
        # on a busy machine, run_daemon pushes it out with a record of its own, left out here.
        run_daemon "$extras/$engine.conf" "$log" "$work/lf.ref" 30 \
            '[9999-12-31 23:59:59]:[INFO      ]--[pushes the last record out]'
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
