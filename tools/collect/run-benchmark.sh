#!/usr/bin/env bash
# The collector's intake: reports taken in per second by one zke serve on SQLite and by three
# zke serve on one PostgreSQL, from 64 concurrent senders (tools/collect/CollectLoad: one
# gzip-compressed report a request, each sender keeping its connection alive), against
# zke list --json over the same reports in one process; and each server's peak resident memory.
# The reports are the real ones of the desk tool's corpus (tests/zke/corpus/logs), each made
# distinct by its time stamp line, so that every one is a new report to the server. zke is
# built for this in its own tree, optimised and without the sanitizers of build/native.
#   tools/collect/run-benchmark.sh [reports]   (20000; JOBS=N builds with N jobs)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-20000}
senders=64
work_name=run
. "$root/tools/collect/bench-common.sh"

# 1. count reports: those of the corpus, whole, in turn, each with a time stamp of its own
#    (the corpus's logs that hold damage on purpose are left out).
log="$work/reports.ZKE"
clean=()
for corpus_log in "$root"/tests/zke/corpus/logs/*.ZKE; do
    "$zke" list "$corpus_log" 2>/dev/null | grep -q ' damaged at offset ' || clean+=("$corpus_log")
done
python3 - "$log" "$count" "${clean[@]}" <<'PY'
import os, re, sys
out, count, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
separator = b"\r\n\r\n=========================\r\n"
stamp = re.compile(rb"\A\d{1,2}/\d{1,2}/\d{4} [ \d]\d:\d\d:\d\d:\d\d\d\r\n")
reports = []
for path in paths:
    log = open(path, "rb").read()
    starts = [m.start() for m in re.finditer(re.escape(separator), log)]
    for a, b in zip(starts, starts[1:] + [len(log)]):
        report = log[a:b]
        body = report[len(separator):]
        # Whole reports only: the time stamp line first, and the report ends its last line.
        if stamp.match(body) and report.endswith(b"\r\n"):
            reports.append(body[body.index(b"\r\n") + 2:])
with open(out, "wb") as f:
    for k in range(count):
        day, hour, minute, second, ms = 1 + k // 86400 % 28, k // 3600 % 24, k // 60 % 60, k % 60, k * 7 % 1000
        f.write(separator + b"%d/%d/2025 %2d:%02d:%02d:%03d\r\n" % (12, day, hour, minute, second, ms))
        f.write(reports[k % len(reports)])
print(f"reports: {count}, {os.path.getsize(out)} bytes, made from {len(reports)} whole reports of {len(paths)} logs")
PY
listed=$("$zke" list "$log" | grep -vc ' damaged at offset ' || true)
[ "$listed" -eq "$count" ] || { echo "zke list reads $listed whole reports of $count"; exit 1; }

# Best wall time of three and peak resident memory of one command.
best() {
    python3 - "$@" <<'PY'
import resource, subprocess, sys, time
best = None
for _ in range(3):
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
    best = min(best or 1e9, time.perf_counter() - start)
print(f"{best:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024:.1f}")
PY
}
read -r seconds peak < <(best "$zke" list --json "$log")
echo "zke list --json, one process: $seconds s, $(python3 -c "print(round($count / $seconds))") reports/s; peak $peak MiB"

peaks() {  # every server's peak resident memory and the processor time it used so far
    local tick
    tick=$(getconf CLK_TCK)
    for pid in "${servers[@]}"; do
        echo "$(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status") MiB" \
             "($(awk -v t="$tick" '{printf "%.1f", ($14 + $15) / t}' "/proc/$pid/stat") s of CPU)"
    done | paste -sd' '
}

# 2. One server on SQLite.
serve sqlite "sqlite:$work/bench.db"
echo "SQLite, one zke serve: $("$load" "$log" $senders "${urls[@]}")"
echo "  peak memory: $(peaks)"
stop_servers; urls=()

# 3. Three servers on one PostgreSQL.
start_postgres
serve pg1 "$db"; serve pg2 "$db"; serve pg3 "$db"
echo "PostgreSQL, three zke serve: $("$load" "$log" $senders "${urls[@]}")"
echo "  peak memory: $(peaks)"
stored=$(psql -Atc 'SELECT COUNT(*) FROM reports')
echo "  reports stored: $stored"
