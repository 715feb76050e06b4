#!/usr/bin/env bash
# The stream writer's protocol (tests/model/stream.pml) checked by Spin in every interleaving
# of two writers of hlog's and a printf of the program's: no lost wake-up, every line written
# once, none after its writer returned. Skipped without spin or a C compiler.
#   model_check.sh MODEL
set -euo pipefail
model=$1
command -v spin >/dev/null 2>&1 || { echo "spin is not installed"; exit 77; }
cc=${CC:-cc}
command -v "$cc" >/dev/null 2>&1 || { echo "no C compiler to build Spin's verifier"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$model" "$scratch/stream.pml"
cd "$scratch"
spin -a stream.pml >/dev/null
"$cc" -O2 -DSAFETY -o pan pan.c
report=$(./pan -m300000)
grep -E "errors:|states, stored" <<<"$report"
grep -q "errors: 0" <<<"$report" || { echo "$report"; exit 1; }
