#!/usr/bin/env bash
# memcheck finds nothing in a program that logs long arguments, with the suppressions hlog
# ships for its wide scan; skipped without valgrind.
#   memcheck_test.sh SUPPRESSIONS PROGRAM
set -euo pipefail
source "$(dirname "$0")/skip.sh"
command -v valgrind >/dev/null || skip "valgrind is not installed (apt-get install valgrind)"
valgrind -q --error-exitcode=9 --suppressions="$1" "$2" >/dev/null
