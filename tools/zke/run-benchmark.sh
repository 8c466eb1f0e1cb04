#!/usr/bin/env bash
# zke buckets over 100 MB of real reports on one core: MB/s and peak memory. The reports are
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

# Wall time and peak resident memory of one run, pinned to one core.
python3 - "$runs" "$size" taskset -c 0 "$tree/src/zke/zke" buckets "$corpus" <<'PY'
import resource, subprocess, sys, time
runs, size, command = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
best = None
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"zke buckets: best of {runs}: {best:.3f} s, {size / best / 1e6:.0f} MB/s; peak memory {peak / 1024:.1f} MiB")
PY
