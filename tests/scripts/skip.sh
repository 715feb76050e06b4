# Sourced by the test scripts. `skip REASON` says why on standard output, leaves the reason in a
# note for the summary CTest prints after the run (tests/CMakeLists.txt sets HLOG_SKIP_NOTES and
# HLOG_TEST_NAME), and exits 77, which CTest counts as skipped.
skip() {
    echo "skipped: $*"
    if [ -n "${HLOG_SKIP_NOTES:-}" ] && [ -n "${HLOG_TEST_NAME:-}" ]; then
        mkdir -p "$HLOG_SKIP_NOTES" &&
            printf '%s: %s\n' "$HLOG_TEST_NAME" "$*" >"$HLOG_SKIP_NOTES/$HLOG_TEST_NAME.txt" || true
    fi
    exit 77
}
