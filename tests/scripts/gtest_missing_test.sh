#!/usr/bin/env bash
# Configures the project as on a machine without GoogleTest and runs its test run's GoogleTest
# check: the run must fail, and say which package to install.
#   gtest_missing_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$1 work=$2
rm -rf "$work"
cmake -S "$source" -B "$work" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DHLOG_BUILD_DEMO=OFF \
    >"$work.log" 2>&1 || { cat "$work.log"; echo "configuring without GoogleTest failed"; exit 1; }
grep -q 'libgtest-dev' "$work.log" || { cat "$work.log"; echo "configure did not name libgtest-dev"; exit 1; }
if ctest --test-dir "$work" --output-on-failure -R '^googletest' >"$work.log" 2>&1; then
    cat "$work.log"
    echo "the test run passed without GoogleTest"
    exit 1
fi
cat "$work.log"
grep -q 'apt-get install libgtest-dev' "$work.log" || { echo "the failure does not name libgtest-dev"; exit 1; }
echo "ok: without GoogleTest the test run fails and names libgtest-dev"
