#!/usr/bin/env bash
# The corpus of hard records (json_corpus) in JSON lines, read as a collector reads them: each
# line one JSON object with time, level and msg, no raw control byte in it, each message its
# exact text (each bad UTF-8 byte U+FFFD, as Go's encoding/json writes it), 8 threads' records
# each whole and in their thread's order. Read by Python's json and by jq, on each path a line
# takes: a buffered stdout (straight into the buffer, and under contention), an unbuffered one,
# and stdout as the journal's stream, where the priority mark comes before the object; and with
# the time in each layout HLOG_TIME asks for.
#   json_lines_test.sh SOURCE_DIR CORPUS
set -euo pipefail
source=$1 corpus=$2
lines="python3 $source/tests/scripts/json_lines.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v jq >/dev/null || { echo "jq is not installed (apt-get install jq)"; exit 1; }

"$corpus" expected >"$work/expected.json"

# Runs the corpus with the environment given and checks its lines: run NAME CHECK-OPTIONS --
# ENV... [-- CORPUS-ARGS...]
run() {
    local name=$1 options=() environment=() arguments=()
    shift
    while [ "$1" != -- ]; do options+=("$1"); shift; done
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do environment+=("$1"); shift; done
    [ $# -gt 0 ] && shift && arguments=("$@")
    local after before
    after=$(date +%s)
    env "${environment[@]}" "$corpus" "${arguments[@]}" >"$work/app.log"
    before=$(date +%s)
    echo "$name:"
    $lines check "$work/app.log" "$work/expected.json" --after "$after" --before "$before" "${options[@]}"
    if [[ " ${options[*]} " != *" --journal "* ]]; then
        jq -c '[.time, .level, .file, .line, .msg]' "$work/app.log" >"$work/jq.json"
        $lines compare-jq "$work/app.log" "$work/jq.json"
    fi
}

run "a buffered stdout, in a zone half an hour off the hour" --zone Asia/Kolkata -- \
    HLOG_FORMAT=json TZ=Asia/Kolkata
run "HLOG_FORMAT in another case, in a zone behind UTC" --zone America/St_Johns -- \
    HLOG_FORMAT=Json TZ=America/St_Johns
run "an unbuffered stdout" --zone UTC -- HLOG_FORMAT=json TZ=UTC -- unbuffered

# The time as HLOG_TIME asks: to the millisecond with its offset for seconds, ms and rfc3339,
# to the microsecond for us, and in UTC with "Z" for rfc3339-utc.
for time in seconds ms rfc3339; do
    run "HLOG_TIME=$time" --zone Asia/Kolkata -- HLOG_FORMAT=json HLOG_TIME=$time TZ=Asia/Kolkata
done
run "HLOG_TIME=us" --time us --zone America/St_Johns -- HLOG_FORMAT=json HLOG_TIME=us \
    TZ=America/St_Johns
run "HLOG_TIME=rfc3339-utc" --time utc -- HLOG_FORMAT=json HLOG_TIME=rfc3339-utc TZ=Asia/Kolkata

# stdout as the journal's stream: JOURNAL_STREAM names the very file it is.
: >"$work/app.log"
stream=$(stat -c '%d:%i' "$work/app.log")
after=$(date +%s)
HLOG_FORMAT=json JOURNAL_STREAM=$stream "$corpus" >"$work/app.log"
echo "stdout as the journal's stream:"
$lines check "$work/app.log" "$work/expected.json" --journal --after "$after" --before "$(date +%s)"

# The code's choice wins over HLOG_FORMAT, also made before the logger exists.
run "set_line_format(HLOG_LINE_JSON) with HLOG_FORMAT=text" --zone UTC -- HLOG_FORMAT=text TZ=UTC \
    -- format=json

# Text unless asked for: HLOG_FORMAT unset, empty, text, or a value it does not know, which is
# named on standard error; and the code's choice of text over HLOG_FORMAT=json.
text_lines() {
    local name=$1
    shift
    env "$@" >"$work/app.log" 2>"$work/stderr"
    head -c 23 "$work/app.log" | grep -qE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\]:\[$' ||
        { echo "$name: not text lines: $(head -c 200 "$work/app.log")"; exit 1; }
    ! grep -q '^{' "$work/app.log" || { echo "$name: a JSON line among the text ones"; exit 1; }
    echo "$name: text lines"
}
text_lines "HLOG_FORMAT unset" -u HLOG_FORMAT "$corpus"
text_lines "HLOG_FORMAT empty" HLOG_FORMAT= "$corpus"
text_lines "HLOG_FORMAT=TEXT" HLOG_FORMAT=TEXT "$corpus"
text_lines "set_line_format(HLOG_LINE_TEXT) with HLOG_FORMAT=json" HLOG_FORMAT=json "$corpus" format=text
text_lines "HLOG_FORMAT=yaml" HLOG_FORMAT=yaml "$corpus"
grep -qxF 'hlog: HLOG_FORMAT="yaml" is not a line format, so text lines are written; accepted, in any case: text or json' \
    "$work/stderr" || { echo "HLOG_FORMAT=yaml is not named on standard error:"; cat "$work/stderr"; exit 1; }
[ "$(wc -l <"$work/stderr")" -eq 1 ] || { echo "more than one line on standard error"; exit 1; }
echo "HLOG_FORMAT=yaml: named on standard error in one line"

# The bad bytes are Go's: its encoding/json writes the same text for each message.
go=$(command -v go || ls /usr/lib/go-*/bin/go 2>/dev/null | tail -n 1 || true)
if [ -n "$go" ]; then
    GOCACHE=$work/go-cache GOPATH=$work/go-path GOPROXY=off GOFLAGS= GOTOOLCHAIN=local \
        "$go" run "$source/tests/scripts/json_go_strings.go" <"$work/expected.json" >"$work/go.json"
    $lines compare-go "$work/expected.json" "$work/go.json"
else
    echo "Go is not installed: the messages' bad bytes were held to the rule written here only"
fi
