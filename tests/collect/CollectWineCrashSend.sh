#!/usr/bin/env bash
# zke.exe send under Wine on a log whose reports are being written, against the native zke
# serve on a loopback port: exactly one stored report per crash, none of them cut.
#  1. An application that starts zke.exe send on its log as the README shows, then crashes
#     0.1 to 1 s later, again and again.
#  2. zke.exe send run again and again while a host with a hundred threads writes its long report.
#   CollectWineCrashSend.sh <wine-run.sh> <native zke> <zke.exe> <e2e folder> <scratch dir> [runs]
set -uo pipefail
wine_run=$1 zke=$2 zke_exe=$3 e2e=$4 scratch=$5 runs=${6:-8}
. "$(dirname "$0")/CollectCommon.sh"

server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null' EXIT
"$zke" serve --db sqlite:crash.db --listen 127.0.0.1:0 --rate-per-address 100000 --rate-per-bucket 100000 \
    2>serve.err &
server=$!
port=$(listen_port serve.err) || { cat serve.err; exit 1; }
url="http://127.0.0.1:$port"
# The hosts and the DLL in a folder of their own, so the logs beside them are this test's.
cp "$e2e/CrashHost.exe" "$e2e/ProcessHost.exe" "$e2e/ZKExHand.dll" . || exit 1
win_zke="Z:${zke_exe//\//\\}"
win_send() { "$wine_run" "$zke_exe" send "$@" --to "$url" --max-per-day 1000 2>&1 | tr -d '\r'; }

stored() { curl -sf "$url/api/buckets" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total_reports"])'; }
# Every stored report's text, checked to end with the closing line; prints how many do not.
stored_cut() {
    python3 - "$url" <<'PY'
import json, sys, urllib.request
url = sys.argv[1]
get = lambda path: urllib.request.urlopen(url + path, timeout=30).read()
cut = 0
for bucket in json.loads(get("/api/buckets"))["buckets"]:
    for report in json.loads(get("/api/buckets/" + bucket["id"]))["reports"]:
        if not get("/api/reports/" + report["id"]).endswith(b"    (end of report)\r\n"):
            cut += 1
print(cut)
PY
}
# checks <log> <crashes> <stored before>: the log holds that many reports, none cut, and the
# server that many more, none cut.
checks() {
    local listed cut
    listed=$("$zke" list --json "$1" | grep -c '"code"')
    cut=$("$zke" list --json "$1" | grep -c '"cut_short"\|"damaged"')
    [ "$listed" = "$2" ] && [ "$cut" = 0 ] || fail "$1 holds $listed reports ($cut cut or damaged), not $2 whole"
    [ "$(stored)" = "$(($3 + $2))" ] || fail "$(($(stored) - $3)) reports stored for $2 crashes of $1"
    [ "$(stored_cut)" = 0 ] || fail "$(stored_cut) stored reports are cut"
}

# 1. The sender starts with the application, which crashes while the sender reads its log.
for i in $(seq "$runs"); do
    delay=$((100 + (i * 337) % 900))
    "$wine_run" CrashHost.exe send-then-write-av SendCrash "$win_zke" "$url" "$delay" >/dev/null 2>&1
done
# The senders the crashes left behind finish (each waits for the one before it), then one
# more run sends whatever stayed pending.
out=$(win_send SendCrash.ZKE)
status=$?
[ $status -eq 0 ] || fail "the last zke.exe send: status $status: $out"
checks SendCrash.ZKE "$runs" 0
echo "1: $runs crashes, $(stored) stored"

# 2. A long report written while zke.exe send reads the log again and again.
before=$(stored)
crashes=3
for i in $(seq "$crashes"); do
    "$wine_run" ProcessHost.exe hundred-threads SendLong >/dev/null 2>&1 &
    host=$!
    sends=0
    while kill -0 "$host" 2>/dev/null; do
        win_send SendLong.ZKE >>sends.out
        sends=$((sends + 1))
    done
    wait "$host"
    echo "2: crash $i: $sends sends while it was written"
done
out=$(win_send SendLong.ZKE)
status=$?
[ $status -eq 0 ] || fail "the last zke.exe send after the long reports: status $status: $out"
grep -q "it may still be being written" sends.out && echo "2: a send left a report under way for the next run"
checks SendLong.ZKE "$crashes" "$before"

[ $failures -eq 0 ] && echo "PASS" || echo "$failures failure(s)"
[ $failures -eq 0 ]
