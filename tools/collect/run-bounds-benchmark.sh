#!/usr/bin/env bash
# The collector's bounds under hostile load, on one zke serve over SQLite, all on loopback:
#  1. resident memory (peak and after) while 64 clients send a report of 4 MiB each at once,
#     as text and gzip-compressed;
#  2. resident memory after a run of fuzzed requests (mutated reports, random heads and bodies);
#  3. the answers good clients get in 20 s, alone and while 1,000 slow connections (a byte every
#     3 s, reopened when closed) are open from another loopback address.
#   tools/collect/run-bounds-benchmark.sh [fuzzed requests]   (20000; JOBS=N builds with N jobs)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fuzzed=${1:-20000}
work_name=bounds
. "$root/tools/collect/bench-common.sh"

serve sqlite "sqlite:$work/bounds.db"
pid=${servers[-1]}
python3 - "${urls[-1]}" "$pid" "$fuzzed" "$root/tests/zke/corpus/logs/Kinds.ZKE" <<'PY'
import gzip, http.client, os, random, socket, sys, threading, time
url, pid, fuzzed, corpus = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
host, port = url.split("//")[1].split(":")
port = int(port)
separator = b"\r\n\r\n=========================\r\n"
report = open(corpus, "rb").read().split(separator)[1]

def rss(field="VmRSS"):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    return 0.0

def distinct(index, pad=0):
    # A report of its own (its command line), padded to about pad bytes.
    lines = report.split(b"\r\n")
    for i, line in enumerate(lines):
        if line.startswith(b"    Command line: "):
            lines[i] = line + b" run%d " % index + b"x" * pad
    return separator + b"\r\n".join(lines)

def post(body, headers=None, source=None, timeout=60):
    try:
        c = http.client.HTTPConnection(host, port, timeout=timeout, source_address=(source, 0) if source else None)
        c.request("POST", "/api/reports", body=body, headers=headers or {"Content-Type": "text/plain"})
        r = c.getresponse()
        r.read()
        c.close()
        return r.status
    except Exception:
        return 0

# 1. 64 reports of 4 MiB at once.
def burst(label, gz, first):
    bodies = [distinct(first + i, (4 << 20) - len(report) - 4096) for i in range(64)]
    if gz:
        bodies = [gzip.compress(b, 6) for b in bodies]
    headers = {"Content-Type": "text/plain"}
    if gz:
        headers["Content-Encoding"] = "gzip"
    peak, done = [rss()], [False]
    def watch():
        while not done[0]:
            peak[0] = max(peak[0], rss())
            time.sleep(0.02)
    watcher = threading.Thread(target=watch)
    watcher.start()
    statuses = []
    def one(b):
        statuses.append(post(b, headers))
    threads = [threading.Thread(target=one, args=(b,)) for b in bodies]
    start = time.time()
    for t in threads: t.start()
    for t in threads: t.join()
    took = time.time() - start
    done[0] = True
    watcher.join()
    time.sleep(1)
    counts = {s: statuses.count(s) for s in sorted(set(statuses))}
    print(f"{label}: answers {counts} in {took:.1f} s; resident peak {peak[0]:.0f} MB, after {rss():.0f} MB")

print(f"resident at start: {rss():.0f} MB")
burst("64 x 4 MiB text", False, 0)
burst("64 x 4 MiB gzip", True, 100)

# 2. fuzzed requests from 16 threads.
def fuzz(n, seed):
    rnd = random.Random(seed)
    base = distinct(seed)
    for i in range(n):
        kind = rnd.randrange(5)
        if kind == 0:  # a report with bytes flipped
            b = bytearray(base)
            for _ in range(rnd.randrange(1, 50)):
                b[rnd.randrange(len(b))] = rnd.randrange(256)
            post(bytes(b), timeout=20)
        elif kind == 1:  # a report cut
            post(base[: rnd.randrange(len(base))], timeout=20)
        elif kind == 2:  # random gzip-ish body
            post(os.urandom(rnd.randrange(1, 1 << 16)), {"Content-Encoding": "gzip"}, timeout=20)
        elif kind == 3:  # a compressed report with a byte changed
            g = bytearray(gzip.compress(base))
            g[rnd.randrange(10, len(g))] ^= 0xFF
            post(bytes(g), {"Content-Encoding": "gzip"}, timeout=20)
        else:  # a random head
            try:
                s = socket.create_connection((host, port), timeout=5)
                s.sendall(os.urandom(rnd.randrange(1, 4096)) + b"\r\n\r\n")
                s.recv(4096)
                s.close()
            except Exception:
                pass
start = time.time()
threads = [threading.Thread(target=fuzz, args=(fuzzed // 16, 1000 + k)) for k in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(f"{fuzzed} fuzzed requests in {time.time() - start:.0f} s: resident {rss():.0f} MB, peak so far {rss('VmHWM'):.0f} MB")

# 3. good clients alone and beside 1,000 slow connections.
def good(seconds, first):
    answered = [0]
    stop = time.time() + seconds
    def client(k):
        i = 0
        while time.time() < stop:
            if post(distinct(first + k * 100000 + i), timeout=30) in (200, 201):
                answered[0] += 1
            i += 1
    threads = [threading.Thread(target=client, args=(k,)) for k in range(16)]
    for t in threads: t.start()
    for t in threads: t.join()
    return answered[0]

alone = good(20, 1 << 20)
print(f"good clients alone: {alone} answers in 20 s")
slow_stop = [False]
opened = [0]
def slow():
    head = b"POST /api/reports HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n"
    conns = []
    while not slow_stop[0]:
        while len(conns) < 1000 and not slow_stop[0]:
            try:
                s = socket.socket()
                s.bind(("127.0.0.2", 0))
                s.setblocking(False)
                s.connect_ex((host, port))
                conns.append([s, 0])
                opened[0] += 1
            except Exception:
                break
        time.sleep(3)
        kept = []
        for c in conns:
            try:
                c[0].send(head[c[1] % len(head):][:1])
                c[1] += 1
                kept.append(c)
            except Exception:
                c[0].close()
        conns = kept
    for c in conns: c[0].close()
slow_thread = threading.Thread(target=slow)
slow_thread.start()
time.sleep(5)
beside = good(20, 2 << 20)
slow_stop[0] = True
slow_thread.join()
print(f"good clients beside 1,000 slow connections: {beside} answers in 20 s ({100 * beside / max(alone, 1):.0f} %),"
      f" {opened[0]} slow connections opened; resident {rss():.0f} MB, peak {rss('VmHWM'):.0f} MB")
PY
