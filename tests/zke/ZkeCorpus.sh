#!/usr/bin/env bash
# zke over a corpus of real logs (tests/zke/corpus/logs): every output of list, buckets and
# html must be byte for byte the one recorded in tests/zke/corpus/expected.
#   ZkeCorpus.sh <zke> <corpus dir> [--record]   (--record writes the expectations instead)
set -uo pipefail
zke=$(realpath "$1") corpus=$2 record=${3:-}
[ -x "$zke" ] || { echo "FAIL: no zke at $zke"; exit 1; }
cd "$corpus" || exit 1
export LC_ALL=C
out=$(mktemp -d "${TMPDIR:-/tmp}/zke-corpus.XXXXXX")
trap 'rm -rf "$out"' EXIT
# name, then the arguments; the log folder is named relatively, so the outputs hold no path of
# this machine (the paths inside the logs are the hosts' own).
while read -r name args; do
    # shellcheck disable=SC2086
    "$zke" $args >"$out/$name" 2>"$out/$name.err"
    echo "status $?" >>"$out/$name.err"
done <<'RUNS'
list.txt list logs
list.json list --json logs
buckets.txt buckets logs
buckets.json buckets --json logs
buckets-1.txt buckets --frames 1 logs
page.html html logs -o -
RUNS
if [ "$record" = --record ]; then
    rm -rf expected && mkdir -p expected && cp "$out"/* expected/
    echo "recorded $(ls expected | wc -l) files"
    exit 0
fi
failures=0
for file in expected/*; do
    name=${file#expected/}
    cmp -s "$file" "$out/$name" || { echo "FAIL: $name differs:"; diff "$file" "$out/$name" | head -10; failures=$((failures + 1)); }
done
[ "$(ls expected | wc -l)" -eq "$(ls "$out" | wc -l)" ] || { echo "FAIL: other outputs than recorded"; failures=$((failures + 1)); }
[ $failures -eq 0 ] && echo "zke over the corpus: $(ls logs | wc -l) logs, $(ls expected | wc -l) outputs as recorded"
exit $((failures != 0))
