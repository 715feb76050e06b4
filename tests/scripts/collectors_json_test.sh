#!/usr/bin/env bash
# Each JSON set-up in extras/collectors/ (*-json.*) must read the corpus of hard records
# (json_corpus) as hlog wrote them in JSON lines, in a zone half an hour off the hour and in each
# layout of the time: every record's level and whole message, and its time as the moment it
# names. The daemons (syslog-ng
# with json-parser, rsyslog with mmjsonparse) run for real on the file; for the collectors
# Debian does not have, the libraries they parse with read it, with the set-up's own keys and
# time format: Fluent Bit's jsmn tokeniser (C), Promtail's json-iterator and go-jmespath (Go),
# Vector's serde_json and chrono (Rust).
#   collectors_json_test.sh ENGINE SOURCE_DIR CORPUS
# ENGINE: syslog-ng, rsyslog, fluent-bit, promtail or vector. Exits 77 (skipped), saying why,
# where the engine or its libraries are not installed. rsyslog may be an unpacked package:
# HLOG_RSYSLOG_ROOT names the folder it was unpacked into (see .ci/run).
set -euo pipefail
engine=$1 source=$2 corpus=$3
extras=$source/extras/collectors
harness=$source/tests/scripts/collector_json
lines="python3 $source/tests/scripts/json_lines.py"
# shellcheck source=skip.sh
source "$(dirname "$0")/skip.sh"
# shellcheck source=collector_daemons.sh
source "$source/tests/scripts/collector_daemons.sh"

# The engine's command, found before any work is done.
case $engine in
syslog-ng | rsyslog)
    find_daemon ;;
fluent-bit)
    cc=$(command -v cc || command -v gcc || command -v clang || true)
    [ -n "$cc" ] || skip "no C compiler"
    [ -f /usr/include/jsmn.h ] || skip "jsmn is not installed (apt-get install libjsmn-dev)" ;;
promtail)
    go=$(command -v go || ls /usr/lib/go-*/bin/go 2>/dev/null | tail -n 1 || true)
    [ -n "$go" ] || skip "Go is not installed (apt-get install golang-1.19-go)"
    for library in json-iterator/go jmespath/go-jmespath; do
        [ -d "/usr/share/gocode/src/github.com/$library" ] ||
            skip "$library is not installed (apt-get install golang-github-json-iterator-go-dev" \
                "golang-github-jmespath-go-jmespath-dev)"
    done ;;
vector)
    cargo=$(command -v cargo || ls "$HOME"/.cargo/bin/cargo 2>/dev/null || true)
    [ -n "$cargo" ] || skip "cargo is not installed (apt-get install cargo)"
    for crate in serde_json chrono; do
        ls -d /usr/share/cargo/registry/"$crate"-* >/dev/null 2>&1 ||
            skip "the $crate crate is not installed (apt-get install librust-serde-json-dev librust-chrono-dev)"
    done ;;
*)
    echo "unknown engine $engine"; exit 2 ;;
esac

start_work

# The corpus in JSON lines in each layout of their time, one after the other in one log: to the
# millisecond with the offset +05:30 (HLOG_TIME unset), to the microsecond (us), and in UTC
# with "Z" (rfc3339-utc); then each record as Python's json reads it, and its time as a moment.
for time in "" us rfc3339-utc; do
    HLOG_FORMAT=json HLOG_TIME=$time TZ=Asia/Kolkata "$corpus"
done >"$work/app.log"
$lines reference "$work/app.log" >"$work/reference.json"

# A setting of the set-up, as the harness is given it: setting SED-EXPRESSION FILE
setting() {
    local value
    value=$(sed -n "$1" "$2")
    [ -n "$value" ] || { echo "no setting matching $1 in $2"; exit 1; }
    printf '%s\n' "$value"
}

keys=time,level,file,line,msg,epoch
cut_at_nul=()
case $engine in
syslog-ng)
    run_daemon "$extras/syslog-ng-json.conf" "$work/app.log" "$work/reference.json" 60
    # syslog-ng ends a value at a NUL (its set-up says so); its moment is in seconds, with the
    # fraction frac-digits() asks for; and it writes the source's line as text, as it keeps
    # every value.
    cut_at_nul=(--cut-at-nul)
    python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    record = json.loads(line)
    if "epoch" in record:
        whole, _, fraction = record["epoch"].partition(".")
        record["epoch"] = int(whole) * 1000000 + int(fraction.ljust(6, "0")[:6])
    if "line" in record:
        record["line"] = int(record["line"])
    print(json.dumps(record, ensure_ascii=False))' "$work/run/app.json" >"$work/got.json" ;;
rsyslog)
    run_daemon "$extras/rsyslog-json.conf" "$work/app.log" "$work/reference.json" 60
    # rsyslog keeps the time as the text it is, and ends a value at a NUL (its set-up says so).
    keys=time,level,file,line,msg
    cut_at_nul=(--cut-at-nul)
    cp "$work/run/app.json" "$work/got.json" ;;
fluent-bit)
    config=$extras/fluent-bit-json.conf
    setting 's/^ *Format *\(json\)$/\1/p' "$config" >/dev/null
    "$cc" -std=c99 -O2 -o "$work/fluent_bit" "$harness/fluent_bit.c"
    "$work/fluent_bit" "$(setting 's/^ *Time_Key *\([^ ]*\)$/\1/p' "$config")" \
        "$(setting 's/^ *Time_Format *\(.*\)$/\1/p' "$config")" <"$work/app.log" >"$work/got.json" ;;
promtail)
    config=$extras/promtail-json.yaml
    # The json stage's expressions, NAME: EXPRESSION a line under "expressions:".
    mapfile -t expressions < <(awk '/^ *expressions:/ { on = 1; next }
        on && /^ *[A-Za-z_]+: *[^ ]/ { sub(/^ */, ""); sub(/: */, "="); print; next } { on = 0 }' "$config")
    ((${#expressions[@]})) || { echo "no json stage expressions in $config"; exit 1; }
    stamp=$(awk '/^ *- timestamp:/ { on = 1; next } on && /source:/ { print $2 } on && /format:/ { print $2; exit }' "$config")
    # Debian's Go libraries are in GOPATH form, outside any module.
    GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=$work/go-cache GOPROXY=off GOFLAGS= GOTOOLCHAIN=local \
        "$go" run "$harness/promtail.go" $stamp "${expressions[@]}" <"$work/app.log" >"$work/got.json" ;;
vector)
    config=$extras/vector-json.toml
    setting 's/^\(parsed\) = parse_json!(\.message)$/\1/p' "$config" >/dev/null
    # The crates come from Debian's folder of them, with nothing fetched.
    mkdir -p "$work/cargo-home"
    printf '[source.crates-io]\nreplace-with = "debian"\n[source.debian]\ndirectory = "/usr/share/cargo/registry"\n' \
        >"$work/cargo-home/config.toml"
    cp -r "$harness/vector" "$work/vector"
    CARGO_HOME=$work/cargo-home CARGO_TARGET_DIR=$work/target \
        "$cargo" build --offline --quiet --release --manifest-path "$work/vector/Cargo.toml"
    # The remap's keys: msg becomes the message.
    "$work/target/release/hlog-vector-json" time \
        "$(setting 's/^\.timestamp = parse_timestamp!(parsed\.time, format: "\(.*\)")$/\1/p' "$config")" \
        <"$work/app.log" >"$work/got.json"
    setting 's/^\.message = parsed\.\(msg\)$/\1/p' "$config" >/dev/null ;;
esac
echo "$engine, JSON lines:"
$lines compare "$work/reference.json" "$work/got.json" --keys "$keys" "${cut_at_nul[@]}"
