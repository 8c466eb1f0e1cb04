#!/usr/bin/env bash
# zke buckets over 100 MB of real reports on one core: MB/s and peak memory; then zke html over
# 10,000 of those reports against zke buckets over the same, which it should stay within 2x of. The reports are
# the logs that the end-to-end hosts leave in build/win (run ./test.sh first); they are
# concatenated, whole, until the corpus reaches 100 MB. zke is built for this in its own
# tree, optimised and without the sanitizers of build/native.
#   tools/zke/run-benchmark.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-5}
tree="$root/build/zke-bench"
cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DZKE_SANITIZE=OFF -DZKE_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$tree" --target zke -j "$(nproc)" >/dev/null

mapfile -t logs < <(find "$root/build/win/e2e" "$root/build/win/zke-e2e/run" -maxdepth 1 -name '*.ZKE' \
                         ! -name 'Damaged.ZKE' 2>/dev/null | sort)
[ ${#logs[@]} -gt 0 ] || { echo "no logs under build/win: run ./test.sh first"; exit 1; }
corpus="$tree/corpus.ZKE"
target=$((100 * 1000 * 1000))
: >"$corpus"
while [ "$(stat -c %s "$corpus")" -lt $target ]; do cat "${logs[@]}" >>"$corpus"; done
size=$(stat -c %s "$corpus")
reports=$("$tree/src/zke/zke" list "$corpus" | grep -vc 'damaged at offset' || true)
echo "corpus: $size bytes, $reports whole reports, from ${#logs[@]} logs"
cat "$corpus" >/dev/null  # from the page cache from now on

# Wall time (best of runs) and peak resident memory of a command, pinned to one core.
best() {
    python3 - "$runs" "$@" <<'PY'
import resource, subprocess, sys, time
runs, command = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"{best:.3f} {peak / 1024:.1f}")
PY
}
zke="$tree/src/zke/zke"
read -r seconds peak < <(best taskset -c 0 "$zke" buckets "$corpus")
echo "zke buckets: best of $runs: $seconds s, $(python3 -c "print(round($size / $seconds / 1e6))") MB/s; peak memory $peak MiB"

# 10,000 reports: those of the logs, in order, over again.
few="$tree/corpus-10000.ZKE"
python3 - "$few" "${logs[@]}" <<'PY'
import itertools, re, sys
separator, reports = b"\r\n\r\n=========================\r\n", []
for path in sys.argv[2:]:
    log = open(path, "rb").read()
    starts = [m.start() for m in re.finditer(re.escape(separator), log)]
    reports += [log[a:b] for a, b in zip(starts, starts[1:] + [len(log)])]
with open(sys.argv[1], "wb") as out:
    out.writelines(itertools.islice(itertools.cycle(reports), 10000))
PY
echo "10,000 reports: $("$zke" list "$few" | grep -vc 'damaged at offset') whole"
read -r buckets_seconds _ < <(best taskset -c 0 "$zke" buckets "$few")
read -r html_seconds html_peak < <(best taskset -c 0 "$zke" html "$few" -o "$tree/page.html")
echo "over $(stat -c %s "$few") bytes: zke buckets $buckets_seconds s, zke html $html_seconds s" \
     "($(python3 -c "print(f'{$html_seconds / $buckets_seconds:.2f}')")x; peak memory $html_peak MiB)"
