#!/usr/bin/env bash
# Regrouping after a symbol upload: a zke serve holding N reports (the host with two at()
# sites, three builds shipped stripped, each of its six crashes many times over with a time of
# its own, and the corpus's reports beside them) is sent the three builds' symbols, and the
# time until it has regrouped every report is set against zke buckets --symbols over the same
# reports on the desk. On SQLite and on PostgreSQL. Needs the Windows tree's test layout
# (build/win/zke-e2e/at*, made by ./test.sh) and Wine for the six crashes.
#   tools/collect/run-regroup-benchmark.sh [reports]   (100000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-100000}
senders=16
layout="$root/build/win/zke-e2e"
[ -d "$layout/at" ] && [ -d "$layout/at-debug" ] || { echo "no $layout/at*: run ./test.sh first"; exit 1; }
work_name=regroup
. "$root/tools/collect/bench-common.sh"
cd "$work"

# 1. The six crashes, then count reports: half of them the host's, half the corpus's whole ones.
for build in 0 1 2; do
    mkdir -p "run/v$build" && cp "$layout/at/v$build/ZkeAtHost.exe" "$layout/at/v$build/ZKExHand.dll" "run/v$build/"
    for key in host port; do
        (cd "run/v$build" && WINEPREFIX="$root/build/win/wineprefix" "$root/build/win/wine-run.sh" ./ZkeAtHost.exe "$key" At \
            >/dev/null 2>&1) || true
    done
done
clean=()
for corpus_log in "$root"/tests/zke/corpus/logs/*.ZKE; do
    "$zke" list "$corpus_log" 2>/dev/null | grep -q ' damaged at offset ' || clean+=("$corpus_log")
done
python3 - reports.ZKE "$count" run/v*/At.ZKE -- "${clean[@]}" <<'PY'
import re, sys
out, count = sys.argv[1], int(sys.argv[2])
split = sys.argv.index("--")
separator = b"\r\n\r\n=========================\r\n"
stamp = re.compile(rb"\A\d{1,2}/\d{1,2}/\d{4} [ \d]\d:\d\d:\d\d:\d\d\d\r\n")
def whole(paths):
    reports = []
    for path in paths:
        log = open(path, "rb").read()
        starts = [m.start() for m in re.finditer(re.escape(separator), log)]
        for a, b in zip(starts, starts[1:] + [len(log)]):
            body = log[a:b][len(separator):]
            if stamp.match(body) and body.endswith(b"\r\n"):
                reports.append(body[body.index(b"\r\n") + 2:])
    return reports
host, corpus = whole(sys.argv[3:split]), whole(sys.argv[split + 1:])
assert len(host) == 6, len(host)
with open(out, "wb") as f:
    for k in range(count):
        day, hour, minute, second, ms = 1 + k // 86400 % 28, k // 3600 % 24, k // 60 % 60, k % 60, k * 7 % 1000
        f.write(separator + b"%d/%d/2025 %2d:%02d:%02d:%03d\r\n" % (12, day, hour, minute, second, ms))
        f.write(host[k // 2 % 6] if k % 2 == 0 else corpus[k // 2 % len(corpus)])
print(f"reports: {count}, half of them the host's six, half {len(corpus)} of the corpus")
PY

# 2. The symbols as zke store add files them (build 2 has no build id: the shipped file first).
"$zke" store add "$layout/at-debug/v0/ZkeAtHost.exe" "$layout/at-debug/v1/ZkeAtHost.exe" --store desk-store >filed.txt
"$zke" store add "$layout/at-debug/v2/ZkeAtHost.exe" --for run/v2/ZkeAtHost.exe --store desk-store >>filed.txt
mapfile -t filed <filed.txt
path0=${filed[0]-} path1=${filed[1]-} path2=${filed[2]-}
uploads=("$layout/at-debug/v0/ZkeAtHost.exe $path0" "$layout/at-debug/v1/ZkeAtHost.exe $path1"
         "run/v2/ZkeAtHost.exe $path2" "$layout/at-debug/v2/ZkeAtHost.exe $path2")

# 3. The desk: zke buckets --symbols over the reports, best of two.
desk=$(python3 - "$zke" <<'PY'
import subprocess, sys, time
best = None
for _ in range(2):
    start = time.perf_counter()
    subprocess.run([sys.argv[1], "buckets", "reports.ZKE", "--symbols", "desk-store"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    best = min(best or 1e9, time.perf_counter() - start)
print(f"{best:.2f}")
PY
)
echo "zke buckets --symbols, $count reports: $desk s"

# 4. A server on db holding the reports; the uploads; the time until every report is regrouped.
regroup() {  # regroup <name> <db>
    rm -rf "server-store-$1"
    serve "$1" "$2" --symbols "server-store-$1"
    local url=${urls[-1]}
    echo "$1: intake $("$load" reports.ZKE $senders "$url")"
    local start end
    start=$(date +%s.%N)
    for pair in "${uploads[@]}"; do
        read -r file path <<<"$pair"
        [ "$(curl -s -o /dev/null -w '%{http_code}' -T "$file" "$url/api/symbols/$path")" = 201 ] || { echo "PUT $path failed"; exit 1; }
    done
    until curl -sf "$url/api/symbols" | python3 -c 'import json,sys; sys.exit(json.load(sys.stdin)["regrouping"])'; do
        sleep 0.05
    done
    end=$(date +%s.%N)
    local total
    total=$(python3 -c "print(f'{$end - $start:.2f}')")
    echo "$1: regrouped after the uploads in $total s ($(python3 -c "print(f'{$total / $desk:.1f}')") x zke buckets --symbols)"
    grep 'regrouped' "$1.err" | sed "s/^/  /"
    echo "  buckets: $(curl -sf "$url/api/buckets" | python3 -c 'import json,sys; b=json.load(sys.stdin); print(len(b["buckets"]), "holding", b["total_reports"], "reports")')"
    stop_servers; urls=()
}
regroup sqlite "sqlite:$work/regroup.db"

start_postgres
regroup postgresql "$db"
