#!/usr/bin/env bash
# The corpus of hard records (json_corpus) in JSON lines, read as a collector reads them: each
# line one JSON object with time, level and msg, no raw control byte in it, each message its
# exact text (each bad UTF-8 byte U+FFFD, as Go's encoding/json writes it), 8 threads' records
# each whole and in their thread's order. Read by Python's json and by jq, on each path a line
# takes: a buffered stdout (straight into the buffer, and under contention), an unbuffered one,
# and stdout as the journal's stream, where the priority mark comes before the object.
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
        jq -c '[.time, .level, .msg]' "$work/app.log" >"$work/jq.json"
        $lines compare-jq "$work/app.log" "$work/jq.json"
    fi
}

run "a buffered stdout, in a zone half an hour off the hour" --zone Asia/Kolkata -- \
    HLOG_FORMAT=json TZ=Asia/Kolkata
run "HLOG_FORMAT in another case, in a zone behind UTC" --zone America/St_Johns -- \
    HLOG_FORMAT=Json TZ=America/St_Johns
run "an unbuffered stdout" --zone UTC -- HLOG_FORMAT=json TZ=UTC -- unbuffered

# stdout as the journal's stream: JOURNAL_STREAM names the very file it is.
: >"$work/app.log"
stream=$(stat -c '%d:%i' "$work/app.log")
after=$(date +%s)
HLOG_FORMAT=json JOURNAL_STREAM=$stream "$corpus" >"$work/app.log"
echo "stdout as the journal's stream:"
$lines check "$work/app.log" "$work/expected.json" --journal --after "$after" --before "$(date +%s)"

# The bad bytes are Go's: its encoding/json writes the same text for each message.
go=$(command -v go || ls /usr/lib/go-*/bin/go 2>/dev/null | tail -n 1 || true)
if [ -n "$go" ]; then
    GOCACHE=$work/go-cache GOPATH=$work/go-path GOPROXY=off GOFLAGS= GOTOOLCHAIN=local \
        "$go" run "$source/tests/scripts/json_go_strings.go" <"$work/expected.json" >"$work/go.json"
    $lines compare-go "$work/expected.json" "$work/go.json"
else
    echo "Go is not installed: the messages' bad bytes were held to the rule written here only"
fi
