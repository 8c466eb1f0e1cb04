#!/usr/bin/env bash
# The desk and the server agree on buckets, before symbols and after symbols are uploaded to a
# server that holds the reports already: the host with two at() sites, four builds shipped
# stripped (one without a build id, one with lines added above the sites' function and inside
# another), each report sent many times over with its own time, and the corpus beside them.
# zke buckets --json (--symbols STORE) and /api/buckets give the same bucket ids, signatures
# and counts; with symbols the host's reports are in two buckets, one a site across the
# builds, where without they are in eight.
#   CollectSymbolsAgree.sh <wine-run.sh> <native zke> <at layout dir> <corpus logs> <scratch dir>
set -uo pipefail
wine_run=$1 zke=$2 layout=$3 logs=$4 scratch=$5
copies=50
. "$(dirname "$0")/CollectCommon.sh"

# 1. The host's eight crashes, in copies of the shipped builds of its own.
for build in 0 1 2 3; do
    mkdir -p "run/v$build" && cp "$layout/at/v$build/ZkeAtHost.exe" "$layout/at/v$build/ZKExHand.dll" "run/v$build/" || exit 1
    for key in host port; do
        (cd "run/v$build" && "$wine_run" ./ZkeAtHost.exe "$key" At >/dev/null 2>&1)
        status=$?
        [ $status -eq 255 ] || fail "ZkeAtHost $key (build $build) exited with $status"
    done
done
# The corpus's logs that hold no damage on purpose (its damaged reports are the reader's cases).
clean=()
for corpus_log in "$logs"/*.ZKE; do
    "$zke" list "$corpus_log" 2>/dev/null | grep -q ' damaged at offset ' || clean+=("$corpus_log")
done
# Each report many times, each copy with a time of its own (so an id of its own); and the
# corpus's reports, each once (the server keeps a report once however often it is sent). The
# corpus's logs of code page 932 are left out: the desk's JSON gives a name's bytes that are not
# UTF-8 one character each, where the server converts them from the report's code page.
python3 - "$copies" run/v*/At.ZKE -- "${clean[@]}" <<'PY' || exit 1
import re, sys
copies = int(sys.argv[1])
separator = b"\r\n\r\n=========================\r\n"
def reports(paths):
    found = []
    for path in paths:
        found += [separator + r for r in open(path, "rb").read().split(separator)[1:]]
    return found
with open("At-many.ZKE", "wb") as out:
    host = reports(sys.argv[2:sys.argv.index("--")])
    for i in range(copies):
        for n, report in enumerate(host):
            stamp = b"12/%d/2026 %2d:%02d:%02d:%03d" % (1 + i % 28, n, i // 60, i % 60, n)
            out.write(re.sub(rb"\d+/\d+/\d{4} +\d+:\d+:\d+:\d+", stamp, report, count=1))
corpus = [p for p in sys.argv[sys.argv.index("--") + 1:] if "/Cp932-" not in p]
with open("corpus.ZKE", "wb") as out:
    out.write(b"".join(dict.fromkeys(reports(corpus))))
PY
[ "$("$zke" list At-many.ZKE | wc -l)" -eq $((8 * copies)) ] || fail "$((8 * copies)) reports made of the host's eight"

"$zke" serve --db sqlite:collect.db --listen 127.0.0.1:0 --symbols server-store --rate-per-address 1000000 \
    --rate-per-bucket 1000000 2>serve.err &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT
port=$(listen_port serve.err) || { cat serve.err; echo "FAIL: the server starts"; exit 1; }
url="http://127.0.0.1:$port"
# Logs of reports written long ago (the corpus's, before reports had their closing line): the
# native sender, which cannot see the writers' lock, sends an unfinished last report only from a
# log that has long been quiet.
touch -d '1 hour ago' At-many.ZKE corpus.ZKE
"$zke" send At-many.ZKE corpus.ZKE --to "$url" --max-per-day 100000 >send.out 2>&1 || { cat send.out; fail "zke send"; }

# The desk's buckets and the server's, one line each: id, count, signature. The desk names no
# id: a bucket's id is the first 16 hex digits of the SHA-256 of its key, the cause and the
# frames a line each, module names folded (what the collector stores).
desk_buckets() {
    "$zke" buckets --json At-many.ZKE corpus.ZKE "$@" 2>/dev/null | python3 -c '
import hashlib, json, sys
for line in sys.stdin:
    g = json.loads(line)
    cause = g.get("cause", "")
    fault = "fault " + g["fault"] + "\n" if "fault" in g else ""
    def text(f, fold):
        module = f["module"].translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")) if fold else f["module"]
        where = "!" + f["function"] if "function" in f else " " + f["address"]
        return "".join(j + " > " for j in f.get("joined", [])) + module + where
    key = cause + "\n" + fault + "".join(text(f, True) + "\n" for f in g["frames"])
    frames = " < ".join(text(f, False) for f in g["frames"])
    head = "  ".join(h for h in (cause, g.get("fault", "")) if h)
    signature = (head + "  frames " if head else "frames ") + frames
    print(hashlib.sha256(key.encode()).hexdigest()[:16], g["count"], signature)' | sort
}
server_buckets() {
    curl -sf "$url/api/buckets" | python3 -c '
import json, sys
for b in json.load(sys.stdin)["buckets"]:
    print(b["id"], b["count"], b["signature"])' | sort
}
at_buckets() { grep -c 'ZkeAtHost.exe' "$1"; }

# 2. Without symbols: a bucket a report of the host.
desk_buckets >desk-plain.txt
server_buckets >server-plain.txt
diff desk-plain.txt server-plain.txt >plain.diff || { head -20 plain.diff; fail "without symbols the desk and the server differ"; }
[ "$(at_buckets server-plain.txt)" -eq 8 ] || fail "without symbols eight buckets of the host: $(at_buckets server-plain.txt)"
[ "$(wc -l <server-plain.txt)" -gt 10 ] || fail "more than ten buckets"

# 3. The symbols, uploaded after the reports arrived, where zke store add files them: builds 0,
# 1 and 3 under their build ids; build 2 has none, so the shipped file goes first under its code
# id and its unstripped copy after it, to the same place.
"$zke" store add "$layout/at-debug/v0/ZkeAtHost.exe" "$layout/at-debug/v1/ZkeAtHost.exe" --store desk-store >filed.txt &&
    "$zke" store add "$layout/at-debug/v2/ZkeAtHost.exe" --for run/v2/ZkeAtHost.exe --store desk-store >>filed.txt &&
    "$zke" store add "$layout/at-debug/v3/ZkeAtHost.exe" --store desk-store >>filed.txt ||
    fail "zke store add"
put() {  # put <file> <store path>: the status
    curl -s -o put.out -w '%{http_code}' -T "$1" "$url/api/symbols/$2"
}
mapfile -t filed <filed.txt
path0=${filed[0]-} path1=${filed[1]-} path2=${filed[2]-} path3=${filed[3]-}
for pair in "$layout/at-debug/v0/ZkeAtHost.exe $path0" "$layout/at-debug/v1/ZkeAtHost.exe $path1" \
            "run/v2/ZkeAtHost.exe $path2" "$layout/at-debug/v2/ZkeAtHost.exe $path2" \
            "$layout/at-debug/v3/ZkeAtHost.exe $path3"; do
    read -r file path <<<"$pair"
    status=$(put "$file" "$path")
    [ "$status" = 201 ] || fail "PUT $path ($file): $status $(cat put.out)"
done
cmp -s "server-store/$path2" "$layout/at-debug/v2/ZkeAtHost.exe" || fail "the unstripped build 2 replaced the shipped file"
# A PDB and a linker map go where zke store add puts them (the map after its executable); a map
# put before its executable, or in its place, is refused.
msvc=("$layout/msvc-pdb/ZkeMsvcHost.exe" "$layout/msvc-pdb/ZkeMsvcHost.pdb" "$layout/msvc-map/ZkeMsvcHost.map")
mapfile -t msvc_paths < <("$zke" store add "${msvc[@]}" --store desk-store)
[ "$(put "${msvc[2]}" "${msvc_paths[2]}")" = 422 ] && grep -q 'beside its executable' put.out ||
    fail "a map before its executable: $(cat put.out)"
[ "$(put "${msvc[2]}" "$path0" | head -c 3)" = 422 ] || fail "a map put as an executable: $(cat put.out)"
for i in 0 1 2; do
    [ "$(put "${msvc[$i]}" "${msvc_paths[$i]}")" = 201 ] || fail "PUT ${msvc_paths[$i]}: $(cat put.out)"
done
[ -f "server-store/${msvc_paths[2]}" ] && [ -f "server-store/${msvc_paths[1]}" ] || fail "the PDB and the map kept"
[ -z "$(find server-store -name '.upload-*')" ] || fail "no temporary of an upload is left"
for _ in $(seq 1200); do
    curl -sf "$url/api/symbols" | python3 -c 'import json,sys; sys.exit(0 if not json.load(sys.stdin)["regrouping"] else 1)' && break
    sleep 0.1
done
curl -sf "$url/api/symbols" >regroup.json && echo "regrouping: $(cat regroup.json)"

# 4. With symbols: two buckets of the host, one a site, each of the four builds' reports.
desk_buckets --symbols desk-store >desk-symbols.txt
server_buckets >server-symbols.txt
diff desk-symbols.txt server-symbols.txt >symbols.diff || { head -20 symbols.diff; fail "with symbols the desk and the server differ"; }
[ "$(at_buckets server-symbols.txt)" -eq 2 ] || fail "with symbols two buckets of the host: $(at_buckets server-symbols.txt)"
[ "$(grep 'ZkeAtHost.exe' server-symbols.txt | awk '{print $2}' | sort -u)" = $((4 * copies)) ] ||
    fail "each bucket of the host holds its site's reports of the four builds"
grep 'ZkeAtHost.exe' server-symbols.txt | grep -q '_Z\|0001:' && fail "with symbols no mangled name and no address is left"
# A bucket whose reports all moved is no bucket any more.
old_bucket=$(grep -m1 'ZkeAtHost.exe' server-plain.txt | cut -d' ' -f1)
[ "$(curl -s -o put.out -w '%{http_code}' "$url/api/buckets/$old_bucket")" = 404 ] &&
    grep -q 'grouped by the symbols now' put.out || fail "a bucket left empty: $(cat put.out)"
# Reports that came after the upload are grouped by the symbols at intake.
"$zke" send run/v0/At.ZKE --to "$url" >late.out 2>&1 || { cat late.out; fail "zke send after the upload"; }
server_buckets >server-late.txt
[ "$(grep 'ZkeAtHost.exe' server-late.txt | awk '{print $2}' | sort -u)" = $((4 * copies + 1)) ] ||
    fail "the reports sent after the upload joined the buckets of their site: $(grep 'ZkeAtHost.exe' server-late.txt)"

[ $failures -eq 0 ] && echo "PASS" || echo "$failures failure(s)"
[ $failures -eq 0 ]
