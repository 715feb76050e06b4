# What the collector tests share for the daemons they run, syslog-ng and rsyslog: finding them,
# their set-up moved into a work folder, and a run over a log until every record is out.
# Sourced by collectors_test.sh and collectors_json_test.sh, with `engine` and `skip` set.

# Makes the run's work folder, `work`; at exit a daemon still in `daemon` is stopped and the
# folder removed: start_work
start_work() {
    work=$(mktemp -d)
    daemon=""
    trap stop_work EXIT
}
stop_work() {
    if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
    rm -rf "$work"
}

# Finds the engine's daemon, or skips: find_daemon. Sets `rsyslogd` and `modules` for rsyslog.
# rsyslog may be an unpacked package: HLOG_RSYSLOG_ROOT names the folder (see .ci/run).
find_daemon() {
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
    esac
}

# A daemon's set-up, with its paths moved into the work folder: config_for FILE
config_for() {
    sed -e "s|/var/log/app/|$work/run/|g" -e "s|/var/spool/rsyslog|$work/run/spool|g" "$1" \
        >"$work/run/collector.conf"
}

# Runs the engine's daemon with the set-up CONFIG over a copy of LOG, until it has written as
# many records as WANT has lines, or SECONDS have gone; its records are then in
# $work/run/app.json. With PUSH, a daemon that has written all but the last record by then gets
# PUSH as a line of the log, which starts a record of its own and so pushes the last one out,
# and as long again to write it: run_daemon CONFIG LOG WANT SECONDS [PUSH]
run_daemon() {
    local want round got
    want=$(wc -l <"$3")
    rm -rf "$work/run" && mkdir -p "$work/run/spool" && cp "$2" "$work/run/app.log"
    config_for "$1"
    case $engine in
    syslog-ng)
        syslog-ng -F -f "$work/run/collector.conf" --no-caps --persist-file="$work/run/persist" \
            --pidfile="$work/run/pid" --control="$work/run/ctl" >"$work/run/daemon.log" 2>&1 & ;;
    rsyslog)
        "$rsyslogd" -n -f "$work/run/collector.conf" -i "$work/run/pid" "${modules[@]}" \
            >"$work/run/daemon.log" 2>&1 & ;;
    esac
    daemon=$!
    for round in 1 2; do
        for _ in $(seq $(($4 * 10))); do
            got=$({ cat "$work/run/app.json" 2>/dev/null || true; } | wc -l)
            [ "$got" -ge "$want" ] && break 2
            kill -0 "$daemon" 2>/dev/null || break 2
            sleep 0.1
        done
        # The last record goes out when the daemon's read timeout fires, which on a machine
        # busy with a whole test run has been seen not to happen for over 30 s. What is
        # checked is the set-up's reading of the record, not the daemon's timer; the push says so.
        [ "$round" = 1 ] && [ -n "${5:-}" ] && [ "$got" -eq $((want - 1)) ] || break
        echo "note: $engine had not written the last record after $4 s; a new record's line pushes it out" >&2
        printf '%s\n' "$5" >>"$work/run/app.log"
    done
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    daemon=""
    [ -s "$work/run/app.json" ] || { cat "$work/run/daemon.log"; echo "$engine wrote no record"; exit 1; }
}
