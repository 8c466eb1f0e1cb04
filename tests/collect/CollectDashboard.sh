#!/usr/bin/env bash
# The collector's dashboard in headless Chromium: a native zke serve holding a few hundred
# reports (the corpus's, made distinct by their time stamps and spread over days, the crashes of
# the stripped ZkeHost.exe run here under Wine, and one whose cause and what() text are HTML),
# its symbols filed in the server's store after the reports arrived. Checks that the list shows
# as many bucket rows as /api/buckets gives, a version filter only that version's buckets,
# Source: lines on a bucket's and a report's page, HTML from reports escaped, 400 and 404 pages,
# and that no page writes to the console. Screenshots at 1000 px are left in the scratch folder.
#   CollectDashboard.sh <wine-run.sh> <native zke> <zke-e2e layout dir> <corpus logs> <scratch dir>
set -uo pipefail
wine_run=$1 zke=$2 layout=$3 logs=$4 scratch=$5
. "$(dirname "$0")/CollectCommon.sh"

server=""
trap '[ -z "$server" ] || { kill "$server"; wait "$server"; } 2>/dev/null' EXIT

# 1. The reports. ZkeHost's write fault, three runs, from a copy of the shipped (stripped) layout.
cp -r "$layout/run" app || exit 1
for _ in 1 2 3; do
    (cd app && "$wine_run" ./ZkeHost.exe write Dash >/dev/null 2>&1)
    [ $? -eq 255 ] || fail "ZkeHost write exited with the crash code"
done
[ -s app/Dash.ZKE ] || { echo "FAIL: ZkeHost left no log"; exit 1; }
# A throw: the -O2 host that reads a missing key through at(), shipped stripped.
cp -r "$layout/at/v1" at && rm -f at/*.ZKE || exit 1
(cd at && "$wine_run" ./ZkeAtHost.exe host At >/dev/null 2>&1)
[ $? -eq 255 ] && [ -s at/At.ZKE ] || fail "ZkeAtHost host exited with the crash code and left its log"
# Inlined functions: the -O2 C++ host's fault three inlined calls deep, shipped stripped.
mkdir cpp && cp "$layout/cpp/ZkeCppHost.exe" "$layout/cpp/ZKExHand.dll" cpp/ || exit 1
(cd cpp && "$wine_run" ./ZkeCppHost.exe inline Inline >/dev/null 2>&1)
[ $? -eq 255 ] && [ -s cpp/Inline.ZKE ] || fail "ZkeCppHost inline exited with the crash code and left its log"
python3 - "$logs" reports.ZKE <<'PY' || fail "the corpus gives the reports"
import os, re, sys
logs, out = sys.argv[1], sys.argv[2]
separator = b"\r\n\r\n=========================\r\n"
stamp = re.compile(rb"\A\d{1,2}/\d{1,2}/\d{4} [ \d]\d:\d\d:\d\d:\d\d\d\r\n")
reports = []
for name in sorted(os.listdir(logs)):
    if name.startswith("Damage-chain") or not name.endswith(".ZKE"):
        continue
    log = open(os.path.join(logs, name), "rb").read()
    starts = [m.start() for m in re.finditer(re.escape(separator), log)]
    for a, b in zip(starts, starts[1:] + [len(log)]):
        body = log[a + len(separator):b]
        if stamp.match(body) and body.endswith(b"\r\n"):
            reports.append(body[body.index(b"\r\n") + 2:])
# Every corpus report at least four times, on days over two weeks.
with open(out, "wb") as f:
    for k in range(max(320, 4 * len(reports))):
        f.write(separator + b"12/%d/2026 %2d:%02d:%02d:%03d\r\n" % (1 + k * 5 % 14, k % 24, k % 60, k // 60 % 60, k % 1000))
        f.write(reports[k % len(reports)])
# A report whose cause and what() text are markup.
at = next(r for r in reports if b"what(): vector::_M_range_check" in r)
hostile = at.replace(b"what(): vector::_M_range_check", b"what(): <script>alert('what')</script><b>bold</b>")
hostile = hostile.replace(b"C++ exception: std::out_of_range", b"C++ exception: std::<img src=x onerror=alert(1)>")
open("Hostile.ZKE", "wb").write(separator + b"12/15/2026 10:00:00:000\r\n" + hostile)
PY

# 2. The server, the reports sent, then the hosts' symbols uploaded to it.
"$zke" serve --db sqlite:dash.db --listen 127.0.0.1:0 --symbols store --rate-per-address 100000 \
    --rate-per-bucket 100000 2>serve.err &
server=$!
port=$(listen_port serve.err) || { cat serve.err; echo "FAIL: zke serve starts"; exit 1; }
url="http://127.0.0.1:$port"
# Logs of reports written long ago (the corpus's, before reports had their closing line): the
# native sender, which cannot see the writers' lock, sends an unfinished last report only from a
# log that has long been quiet.
touch -d '1 hour ago' reports.ZKE Hostile.ZKE app/Dash.ZKE at/At.ZKE cpp/Inline.ZKE
"$zke" send reports.ZKE Hostile.ZKE app/Dash.ZKE at/At.ZKE cpp/Inline.ZKE --to "$url" --max-per-day 100000 >send.out 2>&1 ||
    { cat send.out; fail "every report sent"; }
# The symbols reach the server as a user uploads them: zke store add says where each goes (in a
# staging folder of its own), and each file is PUT there; a build without a build id sends
# its shipped file first, which gives the key, then the unstripped copy.
"$zke" store add "$layout/dwarf/ZkeHost.exe" --for app/ZkeHost.exe --store staging >staged.txt 2>store.out &&
    "$zke" store add "$layout/at-debug/v1/ZkeAtHost.exe" --store staging >>staged.txt 2>>store.out &&
    "$zke" store add "$layout/cpp-dwarf5/ZkeCppHost.exe" --for cpp/ZkeCppHost.exe --store staging >>staged.txt 2>>store.out ||
    { cat store.out; fail "zke store add says where the unstripped hosts go"; }
mapfile -t staged <staged.txt
for pair in "app/ZkeHost.exe ${staged[0]-}" "$layout/dwarf/ZkeHost.exe ${staged[0]-}" \
            "$layout/at-debug/v1/ZkeAtHost.exe ${staged[1]-}" \
            "cpp/ZkeCppHost.exe ${staged[2]-}" "$layout/cpp-dwarf5/ZkeCppHost.exe ${staged[2]-}"; do
    read -r file path <<<"$pair"
    status=$(curl -s -o put.out -w '%{http_code}' -T "$file" "$url/api/symbols/$path")
    [ "$status" = 201 ] || fail "PUT $path ($file): $status $(cat put.out)"
done
cmp -s "store/${staged[0]-}" "$layout/dwarf/ZkeHost.exe" || fail "the unstripped ZkeHost.exe is what the server keeps"
for _ in $(seq 1200); do
    curl -sf "$url/api/symbols" | python3 -c 'import json,sys; sys.exit(0 if not json.load(sys.stdin)["regrouping"] else 1)' && break
    sleep 0.1
done

# Runs of two versions from two installations, as senders post them.
sessions() {
    curl -sf -H 'Content-Type: application/json' --data-binary @- "$url/api/sessions?installation=$1" >/dev/null ||
        fail "the sessions of $1 are taken"
}
run='"module": "DASH.EXE", "started": 1796083200, "ended": 1796083300, "hung": false'
sessions "$(printf 'a%.0s' $(seq 32))" <<EOF
{"sessions": [{"id": "00000000000000a1", "version": "1.0.0.0", "outcome": "ended", $run},
              {"id": "00000000000000a2", "version": "1.0.0.0", "outcome": "crashed", $run},
              {"id": "00000000000000a3", "version": "1.1.0.0", "outcome": "ended", $run}]}
EOF
sessions "$(printf 'b%.0s' $(seq 32))" <<EOF
{"sessions": [{"id": "00000000000000b1", "version": "1.0.0.0", "outcome": "ended", $run},
              {"id": "00000000000000b2", "version": "1.1.0.0", "outcome": "ended", $run}]}
EOF

# 3. The pages, as Chromium makes them: page <name> <path> writes name.html (the DOM after
#    load) and name.png (1000 px wide); every console line of the page is a failure.
page() {
    timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,1600 \
        --enable-logging=stderr --v=0 --dump-dom "$url$2" >"$1.html" 2>"$1.err"
    timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,1600 \
        --screenshot="$scratch/$1.png" "$url$2" >/dev/null 2>&1
    [ -s "$1.html" ] || fail "$2: Chromium shows the page"
    [ -s "$1.png" ] || fail "$2: Chromium takes a screenshot"
    ! grep -q ':CONSOLE' "$1.err" || fail "$2: the console says: $(grep ':CONSOLE' "$1.err" | head -3)"
}
api() { curl -sf "$url$1"; }
rows() { grep -o 'data-bucket="[0-9a-f]*"' "$1" | sed 's/.*="\(.*\)"/\1/'; }
ids() { python3 -c 'import json,sys; [print(b["id"]) for b in json.load(sys.stdin)["buckets"]]'; }

page list /
all=$(api /api/buckets | ids | wc -l)
[ "$all" -gt 20 ] || fail "more than 20 buckets (there are $all)"
[ "$(rows list.html | wc -l)" -eq "$all" ] || fail "the list shows $(rows list.html | wc -l) bucket rows, the API $all"
cmp -s <(rows list.html) <(api /api/buckets | ids) || fail "the list's rows are the API's buckets, in its order"
total=$(api /api/buckets | python3 -c 'import json,sys; print(json.load(sys.stdin)["total_reports"])')
[ "$total" -ge 250 ] || fail "a few hundred reports stored ($total)"
grep -q "$total reports in $all buckets" list.html || fail "the list says how many reports and buckets"
grep -q '<svg class="spark"' list.html || fail "each row has its chart"
grep -q '<table id="versions">' list.html || fail "the front page has the versions table"
grep -q '<td>1.1.0.0</td><td class="n">2</td><td class="n">0</td><td class="n">0</td><td class="n">0</td><td class="n">100.0 %</td><td class="n">2</td><td class="n">100.0 %</td>' list.html ||
    fail "1.1.0.0: 2 sessions, all crash-free, on 2 installations"
grep -q '<td>1.0.0.0</td><td class="n">3</td><td class="n">1</td><td class="n">0</td><td class="n">0</td><td class="n">66.7 %</td><td class="n">2</td><td class="n">50.0 %</td>' list.html ||
    fail "1.0.0.0: 3 sessions, one crashed, on 2 installations"
[ "$(grep -o '<span class="installations"' list.html | wc -l)" -eq "$all" ] || fail "each bucket row shows its installations"

page version '/?version=3.1.4.1'
want=$(api '/api/buckets?version=3.1.4.1' | ids)
[ -n "$want" ] && [ "$(wc -l <<<"$want")" -lt "$all" ] || fail "version 3.1.4.1 has some buckets, not all"
cmp -s <(rows version.html) <(echo "$want") || fail "the version filter shows that version's buckets"
grep -q 'name="version" value="3.1.4.1"' version.html || fail "the filter stays in the form"
for id in $(rows version.html); do
    api "/api/buckets?version=3.1.4.1" | grep -q "\"$id\"" || fail "bucket $id of the filtered list"
done

# The host's bucket: its runs here and the corpus's runs of the same code, named by the
# uploaded symbols after the regrouping.
# Its line as signatures give it: the distance from the line the function begins on.
host_source="$(dirname "$0")/../zke/ZkeHost.cpp"
write_line=$(($(grep -n 'line: Level3-write$' "$host_source" | cut -d: -f1) - $(grep -n 'void Level3(' "$host_source" | cut -d: -f1)))
host_bucket=$(api /api/buckets | python3 -c '
import json,sys
for b in json.load(sys.stdin)["buckets"]:
    if b["signature"].startswith("frames ZkeHost.exe!Level3 (ZkeHost.cpp:+'"$write_line"') < "):
        print(b["id"]); break')
[ -n "$host_bucket" ] || fail "the host's crashes are a bucket of the list"
page bucket "/buckets/$host_bucket"
grep -q 'class="src">    Source: Level3 (ZkeHost.cpp:' bucket.html || fail "the bucket's example has Source: lines"
grep -q '<svg id="per-version"' bucket.html && grep -q '<svg id="per-day"' bucket.html || fail "the bucket's charts"
listed=$(api "/api/buckets/$host_bucket" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["reports"]))')
[ "$(grep -c 'data-report=' bucket.html)" -eq "$listed" ] && [ "$listed" -ge 3 ] || fail "the bucket lists its reports"
# The newest report is the example: one of the host's runs here, whose build the store holds.
report_id=$(grep -o 'data-report="[0-9a-f]*"' bucket.html | head -1 | sed 's/.*="\(.*\)"/\1/')
page report "/reports/$report_id"
grep -q 'class="src">    Source: Level3 (ZkeHost.cpp:' report.html || fail "the report's page has Source: lines"
grep -q 'class="src">    Source: main (ZkeHost.cpp:' report.html || fail "every frame symbolized, main too"

# The throw: its bucket's example Cause first, thrown at symbolized on the report's page.
at_bucket=$(api '/api/buckets?q=zkeathost' | ids | head -1)
[ -n "$at_bucket" ] || fail "the at() host's report is stored"
page at "/buckets/$at_bucket"
cause_line=$(grep -n '^Cause:' at.html | head -1 | cut -d: -f1)
eax_line=$(grep -n '^EAX=' at.html | head -1 | cut -d: -f1)
[ -n "$cause_line" ] && [ -n "$eax_line" ] && [ "$cause_line" -lt "$eax_line" ] || fail "the example shows the Cause first"
at_report=$(grep -o 'data-report="[0-9a-f]*"' at.html | head -1 | sed 's/.*="\(.*\)"/\1/')
page at-report "/reports/$at_report"
thrown=$(grep -A1 '^    thrown at ' at-report.html | sed -n 2p)
grep -q '^<span class="src">    Source: (anonymous namespace)::Config::at(.*) const \[clone .cold\] (ZkeAtHost.cpp:[0-9]*)' <<<"$thrown" ||
    fail "thrown at is symbolized on the report's page ($thrown)"

# The inline chain, on the report's page and on its bucket's, whose newest report it is.
# Its id is the hash of the text as kept, which the server names when the report comes again.
inline_report=$(curl -sf --data-binary @cpp/Inline.ZKE -H 'Content-Type: text/plain' "$url/api/reports" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
page inline-report "/reports/$inline_report"
grep -A3 '^<span class="src">    Source: shop::PriceList::price(int) const (ZkeCppHost.cpp:' inline-report.html |
    grep -q '^<span class="src">    Inlined into: Checkout(shop::Order const&amp;) (ZkeCppHost.cpp:' ||
    fail "the report's page shows the inline chain down to Checkout"
inline_bucket=$(grep -o 'href="/buckets/[0-9a-f]*"' inline-report.html | head -1 | sed 's/.*buckets\/\([0-9a-f]*\)"/\1/')
page inline "/buckets/$inline_bucket"
grep -q '^<span class="src">    Inlined into: shop::Order::total() const (ZkeCppHost.cpp:' inline.html ||
    fail "the bucket's example shows its inline chain"

# The markup in a report: escaped on the list, the bucket's page and the report's page.
hostile_bucket=$(api '/api/buckets?q=onerror' | ids | head -1)
[ -n "$hostile_bucket" ] || fail "the report with markup in its cause is stored"
page hostile "/buckets/$hostile_bucket"
hostile_report=$(grep -o 'data-report="[0-9a-f]*"' hostile.html | head -1 | sed 's/.*="\(.*\)"/\1/')
page hostile-report "/reports/$hostile_report"
page hostile-list "/?q=onerror"
for name in list hostile hostile-report hostile-list; do
    grep -q '<script\|<img\|<b>bold' "$name.html" && fail "$name: markup from a report is in the DOM"
done
grep -q '&lt;img src=x onerror=alert(1)&gt;' hostile.html || fail "the cause shown escaped on the bucket's page"
grep -q "what(): &lt;script&gt;alert('what')&lt;/script&gt;&lt;b&gt;bold&lt;/b&gt;" hostile-report.html ||
    fail "the what() text shown escaped on the report's page"
grep -q '&lt;img src=x onerror' hostile-list.html || fail "the cause shown escaped in the list"

# 4. Bad filters and ids that are not there: a page with the reason, never a page that runs it.
check_status() {  # check_status <status> <path> <text in the page>
    local got
    got=$(curl -s -o answer.html -w '%{http_code}' "$url$2")
    [ "$got" = "$1" ] || fail "$2: HTTP $1 (was $got)"
    grep -qF -- "$3" answer.html || fail "$2: the page says '$3'"
    grep -q '<script' answer.html && fail "$2: the answer holds a script"
}
check_status 400 '/?since=yesterday' 'since needs a date'
check_status 400 '/?until=2026-13' 'until needs a date'
check_status 400 '/?version=1.2%3Cscript%3E' 'version needs a version'
check_status 400 '/?page=0' 'page needs a number'
check_status 400 '/api/buckets?since=yesterday' 'since needs a date'
check_status 404 '/buckets/0000000000000000' 'no bucket 0000000000000000'
check_status 404 '/buckets/%3Cscript%3Ealert(1)' '&lt;script&gt;'
check_status 404 "/reports/$(printf '0%.0s' $(seq 64))" 'no report'
check_status 200 '/?os=Windows%20none' 'No bucket holds a report under this filter'
page missing '/buckets/0000000000000000'

echo "$total reports in $all buckets; screenshots: $scratch/*.png"
[ $failures -eq 0 ] && echo "PASS" || echo "$failures failures"
[ $failures -eq 0 ]
