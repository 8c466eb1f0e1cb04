#!/usr/bin/env bash
# Runs clang-tidy with the root's .clang-tidy over the project's own files of a build tree's
# compile_commands.json (the native tree, build/native, unless one is given); fails on any
# finding. Headers of the project are checked where the files that include them are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tree=${1:-build/native}
if [[ ! -f $tree/compile_commands.json ]]; then
    echo "run-clang-tidy: no $tree/compile_commands.json: configure and build that tree first" >&2
    exit 2
fi
own="^$root/(src|include|tests|tools|examples)/"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -p "$tree" -j "$(nproc)" -quiet -header-filter="$own" "$own" >"$log" 2>&1 || status=$?
# A header's finding is printed once for every file that includes it: each once here.
findings=$(sed -E 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sort -u || true)
if [[ -n $findings ]]; then
    echo "$findings"
    echo "run-clang-tidy: $(wc -l <<<"$findings") findings" >&2
    exit 1
fi
if ((status != 0)); then
    sed -E 's/\x1b\[[0-9;]*m//g' "$log" | tail -n 40 >&2
    echo "run-clang-tidy: clang-tidy failed without a finding" >&2
    exit 1
fi
