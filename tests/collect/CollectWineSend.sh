#!/usr/bin/env bash
# zke.exe send under Wine, through WinHTTP, against the native zke serve on a loopback port:
# the real logs of the corpus reach the server exactly as the native zke send delivers them,
# a second run sends nothing, and with the server away every report stays pending and goes at
# the next run.
#   CollectWineSend.sh <wine-run.sh> <native zke> <zke.exe> <corpus logs> <scratch dir>
set -uo pipefail
wine_run=$1 zke=$2 zke_exe=$3 logs=$4 scratch=$5
. "$(dirname "$0")/CollectCommon.sh"

servers=()
stop_servers() { for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done; }
trap stop_servers EXIT
port=0
serve() {  # serve <name>: a server over sqlite:<name>.db on a free port, in $port
    # A second server of the name must not be read as the first: its stderr is made afresh by
    # the background job, which may come after the first look for the port.
    rm -f "$1.err"
    "$zke" serve --db "sqlite:$1.db" --listen 127.0.0.1:0 2>"$1.err" &
    servers+=($!)
    port=$(listen_port "$1.err") && return 0
    cat "$1.err"; port=0; return 1
}
buckets() { curl -sf "http://127.0.0.1:$1/api/buckets"; }
# The buckets by id: equal counts are listed in the order they arrived, which two senders differ in.
bucket_set() {
    buckets "$1" | python3 -c 'import json,sys; b=json.load(sys.stdin)["buckets"]; [print(json.dumps(x, sort_keys=True)) for x in sorted(b, key=lambda x: x["id"])]'
}
total() { buckets "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total_reports"])'; }
win_send() { "$wine_run" "$zke_exe" send "$@" --max-per-day 1000 | tr -d '\r'; return "${PIPESTATUS[0]}"; }

cp -r "$logs" native && cp -r "$logs" win || exit 1
# The corpus logs were written long ago, before reports had their closing line: each report
# reads as unfinished, and the native sender, which cannot see the writers' lock, sends the
# last one of a log only once the log has long been quiet.
find native win -type f -exec touch -d '1 hour ago' {} +
reports=$("$zke" list native 2>/dev/null | grep -vc ' damaged at offset ')
[ "$reports" -gt 50 ] || fail "the corpus has more than 50 whole reports ($reports)"

# 1. Both builds send the same logs to a server each: the same reports arrive, in the same buckets.
serve native || fail "the native server starts"
native_port=$port
"$zke" send native --to "http://127.0.0.1:$native_port" --max-per-day 1000 >native.out 2>&1
[ $? -eq 0 ] || { cat native.out; fail "zke send: status 0"; }
serve win || fail "the server for zke.exe starts"
win_port=$port
win_send win --to "http://127.0.0.1:$win_port" >win.out 2>&1
status=$?
[ $status -eq 0 ] || { cat win.out; fail "zke.exe send: status 0 (was $status)"; }
native_total=$(total "$native_port") win_total=$(total "$win_port")
echo "reports: $reports listed, $native_total stored from zke send, $win_total from zke.exe send"
[ "$win_total" = "$native_total" ] && [ "$win_total" -gt 0 ] ||
    fail "zke.exe delivered $win_total reports, zke $native_total"
# The report ids are the SHA-256 of the bytes sent, the bucket ids come from the signature; the
# same buckets with the same counts, times and versions mean every report went byte for byte.
cmp -s <(bucket_set "$native_port") <(bucket_set "$win_port") || fail "the two servers hold other buckets"
[ "$(bucket_set "$win_port" | wc -l)" -gt 10 ] || fail "more than ten buckets"

# 2. Again: everything is marked sent, nothing goes twice.
win_send win --to "http://127.0.0.1:$win_port" >again.out 2>&1
status=$?
[ $status -eq 0 ] || { cat again.out; fail "zke.exe send again: status 0 (was $status)"; }
[ "$(total "$win_port")" = "$win_total" ] || fail "a second zke.exe send stored more"
[ -s again.out ] && fail "a second zke.exe send says something: $(head -3 again.out)"
[ -z "$(win_send win --to "http://127.0.0.1:$win_port" --dry-run 2>&1)" ] || fail "a dry run after the send lists reports"

# 3. No server: every report stays pending (status 3); started, the next run delivers them all.
cp -r "$logs" later && find later -type f -exec touch -d '1 hour ago' {} + || exit 1
pending=$("$zke" send later --to http://127.0.0.1:1 --max-per-day 1000 --dry-run | wc -l)
closed_port=$win_port
kill "${servers[-1]}" && wait "${servers[-1]}" 2>/dev/null
win_send later --to "http://127.0.0.1:$closed_port" >down.out 2>&1
status=$?
[ $status -eq 3 ] || { cat down.out; fail "zke.exe send with no server: status 3 (was $status)"; }
grep -q "zke send: $pending reports stay pending" down.out || fail "with no server: $(tail -1 down.out)"
rm -f win.db*
serve win || fail "the server starts again"
win_send later --to "http://127.0.0.1:$port" >up.out 2>&1
status=$?
[ $status -eq 0 ] || { cat up.out; fail "zke.exe send after the restart: status 0 (was $status)"; }
[ "$(total "$port")" = "$native_total" ] || fail "after the restart $(total "$port") reports, not $native_total"

[ $failures -eq 0 ] && echo "PASS" || echo "$failures failure(s)"
[ $failures -eq 0 ]
