#!/usr/bin/env bash
# CI runs the README's Quick start commands word for word, so a command a newcomer copies is
# one that CI has just run; the clone step is the one CI stands in, by running in a clone.
#   readme_commands_test.sh README CI_SCRIPT
set -euo pipefail
readme=$1 ci=$2
commands=$(awk '/^## / { in_section = ($0 == "## Quick start") } in_section && /^```sh$/ { fence = 1; next }
                fence && /^```$/ { fence = 0 } fence { print }' "$readme")
[ "$(printf '%s\n' "$commands" | grep -c .)" -ge 3 ] ||
    { echo "expected the clone, demo and test commands under '## Quick start' in $readme"; exit 1; }
status=0
while IFS= read -r command; do
    # CI runs in a clone already, and the address is the reader's own.
    if [ "$command" = "git clone <url of hlog> hlog && cd hlog" ]; then
        echo "ok, the clone CI starts from: $command"
    elif grep -qxF -- "$command" "$ci"; then
        echo "ok: $command"
    else
        echo "not run by $ci as a line of its own: $command"
        status=1
    fi
done <<<"$commands"
exit $status
