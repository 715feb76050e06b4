#!/usr/bin/env bash
# A GoogleTest case that skips, linked with helpers/skip_notes.cpp, ends skipped (and does not
# hang), leaves its reason in a note, and skip_reasons.cmake prints that reason after the run.
#   skip_notes_test.sh CMAKE PROBE NOTES_DIR REASONS_SCRIPT [EMULATOR...]
set -euo pipefail
cmake=$1 probe=$2 notes=$3 script=$4
emulator=("${@:5}")
"$cmake" -DNOTES="$notes" -DSTEP=start -P "$script"
out=$(timeout 60 "${emulator[@]}" "$probe" 2>&1) || { echo "$out"; echo "the probe failed or hung"; exit 1; }
grep -q '^\[  SKIPPED \] SkipNotes.LeavesItsReason' <<<"$out" || { echo "$out"; echo "the probe did not skip"; exit 1; }
report=$("$cmake" -DNOTES="$notes" -DSTEP=report -P "$script" 2>&1)
echo "$report"
expected='SkipNotes.LeavesItsReason: a reason on two lines'
grep -qxF "	$expected" <<<"$report" || { echo "the report does not say: $expected"; exit 1; }
