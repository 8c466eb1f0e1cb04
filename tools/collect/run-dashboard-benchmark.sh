#!/usr/bin/env bash
# The dashboard's pages over many stored reports: the time zke serve takes for the first page
# (/), a bucket's page (/buckets/ID) and a filtered first page, on SQLite and on PostgreSQL,
# each the median and the best of runs after one warm-up, measured by curl as the time to the
# first byte of the answer on a loopback connection (the server's time, nearly all of it).
# The reports are one whole report of the desk tool's corpus, its faulting place moved to one
# of BUCKETS addresses and its time stamp a minute apart, so that every report is new and the
# buckets are BUCKETS; they go in through the intake (tools/collect/CollectLoad). zke is
# built for this in its own tree, optimised and without the sanitizers of build/native.
#   tools/collect/run-dashboard-benchmark.sh [reports] [buckets]   (100000 10000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-100000}
buckets=${2:-10000}
runs=7
work_name=dashboard
. "$root/tools/collect/bench-common.sh"

# 1. The reports: ZkeHost's write fault (frames without symbols, so its address is the key).
log="$work/reports.ZKE"
python3 - "$log" "$count" "$buckets" "$root/tests/zke/corpus/logs/Twice.ZKE" <<'PY'
import re, sys
out, count, buckets, source = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
separator = b"\r\n\r\n=========================\r\n"
log = open(source, "rb").read()
body = log[log.index(separator) + len(separator):]
body = body[:body.find(separator)] if separator in body else body
body = body[body.index(b"\r\n") + 2:]  # the time stamp line goes; each report gets its own
place = b"000005C1"
assert place in body, "the fault's offset is in the report"
with open(out, "wb") as f:
    for k in range(count):
        day, hour, minute = 1 + k // 1440 % 28, k // 60 % 24, k % 60
        f.write(separator + b"%d/%d/2025 %2d:%02d:%02d:%03d\r\n" % (12, day, hour, minute, k // 1000 % 60, k % 1000))
        f.write(body.replace(place, b"%08X" % (0x10000 + k % buckets)))
PY

timed() {  # timed <path>: median and best milliseconds to the first byte, and the status
    python3 - "${urls[-1]}$1" "$runs" <<'PY'
import statistics, subprocess, sys
url, runs = sys.argv[1], int(sys.argv[2])
times, status = [], ""
for i in range(runs + 1):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_starttransfer}", url],
                         capture_output=True, text=True, check=True).stdout.split()
    status = out[0]
    if i > 0:
        times.append(float(out[1]) * 1000)
print(f"median {statistics.median(times):.1f} ms, best {min(times):.1f} ms (HTTP {status})")
PY
}
measure() {  # measure <backend>, on the last server started
    local url=${urls[-1]}
    # A second pass delivers what the first could not (the server keeps each report once).
    "$load" "$log" 16 "$url" >"$work/$1.load" || "$load" "$log" 16 "$url" >>"$work/$1.load" || true
    after_load
    local stored largest
    stored=$(curl -sf "$url/api/buckets" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["total_reports"], len(d["buckets"]))')
    largest=$(curl -sf "$url/api/buckets" | python3 -c 'import json,sys; print(json.load(sys.stdin)["buckets"][0]["id"])')
    echo "$1: $stored (reports, buckets) stored; intake: $(head -1 "$work/$1.load")"
    echo "  /                        $(timed /)"
    echo "  /buckets/$largest $(timed "/buckets/$largest")"
    echo "  /?q=00012345             $(timed "/?q=00012345")"
    echo "  /?since=2025-12-20       $(timed "/?since=2025-12-20")"
    echo "  /api/buckets             $(timed /api/buckets)"
}

after_load() { :; }

# 2. SQLite.
serve sqlite "sqlite:$work/bench.db"
measure SQLite

# 3. PostgreSQL.
stop_servers; urls=()
start_postgres
serve pg "$db"
# The planner's statistics as autovacuum would have them some time after the load.
after_load() { psql -qc 'ANALYZE' >/dev/null; }
measure PostgreSQL
