#!/usr/bin/env bash
# How many writes the sweep's lines take, by hlog and by printf of the same whole line, into a
# regular file and into /dev/null: strace counts the write and writev calls of a run of lines
# of each message size, and this prints them per line.
#
#   bash bench/write_counts.sh [build-bench]     needs strace and a built hlog-bench
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build-bench}/bench/hlog-bench
file=$(mktemp "${TMPDIR:-/tmp}/hlog-write-counts-XXXXXX")
trace=$(mktemp "${TMPDIR:-/tmp}/hlog-write-trace-XXXXXX")
trap 'rm -f "$file" "$trace"' EXIT

# COUNT lines of SIZE bytes by WRITER into OUTPUT: the calls that wrote to standard output.
writes() {
    local writer=$1 size=$2 count=$3 output=$4
    : >"$file"
    strace -f -qq -e trace=write,writev -o "$trace" \
        "$bench" --write-lines="$writer:$size:$count" >"$output"
    grep -cE '^[0-9]+ +(write|writev)\(1,' "$trace" || true
}

printf '%-10s %-10s %14s %14s\n' output message hlog/line printf/line
for output in file null; do
    target=$file
    [ "$output" = null ] && target=/dev/null
    for size in 16 256 1024 2048 4096 8192 65536 1048576; do
        # Enough lines that the 100 flushes a second allows are a small part of the writes.
        count=$((size >= 65536 ? 500 : size >= 8192 ? 20000 : 100000))
        mine=$(writes hlog "$size" "$count" "$target")
        theirs=$(writes printf "$size" "$count" "$target")
        awk -v o="$output" -v s="$size" -v m="$mine" -v t="$theirs" -v c="$count" \
            'BEGIN { printf "%-10s %-10s %14.3f %14.3f\n", o, s, m / c, t / c }'
    done
done
