#!/usr/bin/env bash
# The Meson build runs the same GoogleTest suites as CMake's: every source in tests/suites/ is
# named in tests/meson.build, so a suite added to one build is not missing from the other.
#   meson_suites_test.sh TESTS_DIR
set -euo pipefail
tests=$1
status=0
for source in "$tests"/suites/*.cpp; do
    name=${source##*/}
    if grep -qF "'$name'" "$tests/meson.build"; then
        echo "ok: $name"
    else
        echo "tests/meson.build does not build suites/$name"
        status=1
    fi
done
exit $status
