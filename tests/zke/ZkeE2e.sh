#!/usr/bin/env bash
# The desk tool end to end: hosts crash under Wine; both builds of zke list, group, show and
# symbolize the logs they leave, and print the same.
#   ZkeE2e.sh <layout dir> <wine-run.sh> <native zke> <zke.exe> <source dir of the hosts> <replay.exe>
set -uo pipefail
dir=$1 wine_run=$2 zke=$3 zke_exe=$4 source=$5 replay_exe=$6
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" >/dev/null 2>&1 || fail "$what"; }
[ -x "$zke" ] || { echo "FAIL: no native zke at $zke (the test command builds it)"; exit 1; }
line_of() { grep -n "line: $2\b" "$source/$1" | head -1 | cut -d: -f1; }
win_zke() { "$wine_run" "$zke_exe" "$@" | tr -d '\r'; }  # Wine's console adds nothing else
# zke.exe's standard output: Wine's runner gives both streams in one, and zke's messages begin "zke: ".
win_out() { win_zke "$@" | grep -v '^zke: '; }
windows_path() { printf 'Z:%s' "$(tr / '\\' <<<"$1")"; }
crash() {  # crash <scenario> <app> [folder]: one run, which must end with the crash exit code
    local folder=${3:-run}
    (cd "$dir/$folder" && "$wine_run" ./ZkeHost.exe "$1" "$2" >/dev/null 2>&1)
    local status=$?
    [ $status -eq 255 ] || fail "ZkeHost $1 $2 exited with $status"
}

cd "$dir/run" || exit 1
rm -f ./*.ZKE "$dir/msvc/"*.ZKE

# 1. Several kinds of crash in one log, and the same crash in two runs.
crash write Kinds; crash divide Kinds; crash dll Kinds
crash write Twice; crash write Twice
list=$("$zke" list Kinds.ZKE)
echo "$list"
[ "$(wc -l <<<"$list")" -eq 3 ] || fail "three reports listed"
grep -q '^1  .*C0000005 ACCESS_VIOLATION  ZkeHost.exe ' <<<"$list" || fail "report 1: the write"
grep -q '^2  .*C0000094 INT_DIVIDE_BY_ZERO  ZkeHost.exe ' <<<"$list" || fail "report 2: the division"
grep -q '^3  .*C0000005 ACCESS_VIOLATION  ZkeFixture.dll ' <<<"$list" || fail "report 3: in the fixture DLL"
twice=$("$zke" buckets Twice.ZKE)
[ "$(wc -l <<<"$twice")" -eq 1 ] && grep -q '^2  ' <<<"$twice" || fail "the same crash in two runs: one group of two"
buckets=$("$zke" buckets Twice.ZKE Kinds.ZKE)
echo "$buckets"
[ "$(wc -l <<<"$buckets")" -eq 3 ] || fail "three groups over both logs"
grep -q '^3  .*example Twice.ZKE#1  ZkeHost.exe ' <<<"$(head -1 <<<"$buckets")" ||
    fail "the write, three times over two logs, is the largest group"

# 2. The fixture DLL at its preferred base and moved: other absolute addresses, one group.
crash dll Bases; crash dll-moved Bases
addresses=$(grep -a 'Faulting module is' Bases.ZKE | sed 's/.*Address \([0-9A-F]*\).*/\1/' | sort -u | wc -l)
[ "$addresses" -eq 2 ] || fail "the moved DLL faults at another absolute address"
grep -aq 'Address 62' Bases.ZKE || fail "one run has the DLL at its preferred base 62000000"
bases=$("$zke" buckets Bases.ZKE --frames 3)
echo "$bases"
[ "$(wc -l <<<"$bases")" -eq 1 ] && grep -q '^2  ' <<<"$bases" || fail "one group of two for the DLL at two bases"

# 3. A log with a report cut in the middle and bytes of garbage between reports.
"$zke" show Kinds.ZKE 1 >one.part && "$zke" show Kinds.ZKE 2 >two.part && "$zke" show Kinds.ZKE 3 >three.part
cut_at=$(grep -abo 'Logical Address' two.part | sed -n 2p | cut -d: -f1)
# Garbage after a whole report too: that report stays whole, the bytes after it are damage.
garbage=$(printf 'garbage \001\002\377\r\n\r\nmore' | wc -c)
{ cat one.part; head -c "$cut_at" two.part; printf 'garbage \001\002\377\r\n\r\nmore'; cat three.part
  printf 'junk\r\n'; cat one.part; } >Damaged.ZKE
damaged=$("$zke" list Damaged.ZKE); status=$?
echo "$damaged"
[ $status -eq 0 ] || fail "a log with damaged reports reads with status 0"
[ "$(grep -c 'ACCESS_VIOLATION' <<<"$damaged")" -eq 3 ] || fail "every whole report listed"
grep -q "^2  damaged at offset $(stat -c %s one.part)" <<<"$damaged" || fail "report 2 damaged, at its offset"
grep -q '^3  .*ZkeFixture.dll' <<<"$damaged" || fail "the report after the damage keeps its number"
after_three=$(($(stat -c %s one.part) + cut_at + garbage + $(stat -c %s three.part)))
grep -q "^3  damaged at offset $after_three (bytes after the report)" <<<"$damaged" || fail "the junk after report 3"
grep -q '^4  .*ZkeHost.exe 01:' <<<"$damaged" || fail "report 4 after the junk"
"$zke" show Damaged.ZKE 3 | cmp -s - three.part || fail "show gives report 3 as it stands"

# 4. Exit statuses.
"$zke" list missing.ZKE >/dev/null 2>&1; [ $? -eq 2 ] || fail "a missing file: status 2"
"$zke" list ZkeHost.exe >/dev/null 2>&1; [ $? -eq 2 ] || fail "a file that is not a log: status 2"
"$zke" list Kinds.ZKE ZkeHost.exe >/dev/null 2>&1; [ $? -eq 2 ] || fail "one bad file among good ones: status 2"

# 5. Symbolize: the shipped host is stripped; its unstripped build has DWARF.
check_sources() {  # check_sources <output> <with lines: yes|no>
    local output=$1 lines=$2 expected
    for f in "Level3 Level3-write" "Level2 Level2-call" "Level1 Level1-call" "main main-call"; do
        set -- $f
        if [ "$lines" = yes ]; then expected="    Source: $1 (ZkeHost.cpp:$(line_of ZkeHost.cpp "$2"))"; else expected="    Source: $1"; fi
        grep -qxF "$expected" <<<"$output" || fail "symbolized frame: '$expected'"
    done
}
dwarf=$("$zke" symbolize Twice.ZKE --symbols ../dwarf)
grep -A4 'Logical Address' <<<"$dwarf" | head -12
check_sources "$(tr -d '\r' <<<"$dwarf")" yes
# The stack scan's return addresses get their lines too, under each scan line.
scan=$(tr -d '\r' <<<"$dwarf" | sed -n '/^Stack Scan:$/,/^$/p')
for f in "Level2 Level2-call" "Level1 Level1-call" "main main-call"; do
    set -- $f
    grep -A1 '^[0-9A-F]\{8\}  [0-9A-F]\{8\}  0001:.*ZkeHost.exe$' <<<"$scan" |
        grep -qxF "    Source: $1 (ZkeHost.cpp:$(line_of ZkeHost.cpp "$2"))" || fail "scan line symbolized: $1"
done
[ "$(grep -vc '^    Source: ' <<<"$dwarf")" -eq "$(wc -l <Twice.ZKE)" ] || fail "symbolize only adds lines"
diff <(grep -v '^    Source: ' <<<"$dwarf") <(cat Twice.ZKE) >/dev/null || fail "every original line stays as it is"
check_sources "$("$zke" symbolize Twice.ZKE --symbols ../map | tr -d '\r')" no
other=$("$zke" symbolize Twice.ZKE --symbols ../other | tr -d '\r')
grep -q '^    Source: ZkeHost.exe does not match' <<<"$other" || fail "another build: does not match"
grep -q '^    Source: Level' <<<"$other" && fail "another build gives no source lines"
both=$("$zke" symbolize Twice.ZKE --symbols ../other ../dwarf | tr -d '\r')
check_sources "$both" yes
# The moved DLL: its code bytes were fixed up by the loader, and still match.
"$zke" symbolize Bases.ZKE --symbols ../dwarf | tr -d '\r' | grep -c '^    Source: FixtureInner (ZkeFixture.cpp:' |
    grep -qx 2 || fail "the fixture's fault symbolized at both bases"

# 6. The MSVC-style host: from its PDB, and from its link map alone.
(cd "$dir/msvc" && "$wine_run" ./ZkeMsvcHost.exe >/dev/null 2>&1)
msvc_log="$dir/msvc/ZkeMsvcHost.ZKE"
[ -s "$msvc_log" ] || fail "the MSVC-style host wrote its log"
pdb=$("$zke" symbolize "$msvc_log" --symbols ../msvc-pdb | tr -d '\r')
grep 'Source' <<<"$pdb"
for f in "MsvcLevel2 MsvcLevel2-write" "MsvcLevel1 MsvcLevel1-call" "start start-call"; do
    set -- $f
    grep -qxF "    Source: $1 (ZkeMsvcHost.c:$(line_of ZkeMsvcHost.c "$2"))" <<<"$pdb" || fail "PDB: $1"
done
msvcmap=$("$zke" symbolize "$msvc_log" --symbols ../msvc-map | tr -d '\r')
for f in MsvcLevel2 MsvcLevel1 start; do grep -qxF "    Source: $f" <<<"$msvcmap" || fail "link map: $f"; done

# 7. The C++ host at -O2, shipped stripped: inline chains, full names, abort and raise at the
# line of the call, its GNU ld map, the unstripped copy beside the stripped one.
cd "$dir/cpp" || exit 1
rm -rf ./*.ZKE cache*
for scenario in inline abort raise; do
    (cd "$dir/cpp" && "$wine_run" ./ZkeCppHost.exe "$scenario" Cpp >/dev/null 2>&1)
    status=$?
    [ $status -eq 255 ] || fail "ZkeCppHost $scenario exited with $status"
done
cpp_line() { line_of ZkeCppHost.cpp "$1"; }
# The lines symbolize adds under report N's first frame (from its output on standard input).
first_frame() {
    tr -d '\r' | awk -v n="$1" '/^=====/{r++} /^    Logical Address:/{if (r == n && !done) {grab = 1; done = 1; next}}
        grab && /^    (Source|Inlined into): /{print; next} {grab = 0}'
}
# llvm-symbolizer's own answer for an address, in symbolize's words.
oracle() {
    llvm-symbolizer --obj="$1" --functions=linkage --demangle "0x$2" | llvm-cxxfilt |
        awk 'NF == 0 {exit} NR % 2 == 1 {f = $0; next}
             {n = split($0, a, ":"); file = a[n - 2]; sub(/.*\//, "", file)
              print (NR == 2 ? "    Source: " : "    Inlined into: ") f " (" file ":" a[n - 1] ")"}'
}
fault_address=$("$zke" show Cpp.ZKE 1 | tr -d '\r' | grep -A1 '^Address   Frame' | sed -n 2p | cut -c1-8)
chain=$("$zke" symbolize Cpp.ZKE --symbols ../cpp-dwarf5 2>/dev/null | first_frame 1)
echo "$chain"
expected_chain="    Source: shop::PriceList::price(int) const (ZkeCppHost.cpp:$(cpp_line price-read))
    Inlined into: shop::Order::total() const (ZkeCppHost.cpp:$(cpp_line total-call))
    Inlined into: operator() (ZkeCppHost.cpp:$(cpp_line lambda-call))
    Inlined into: Checkout(shop::Order const&) (ZkeCppHost.cpp:$(cpp_line checkout-call))"
[ "$chain" = "$expected_chain" ] || fail "the inline chain of the fault, innermost first, full names"
[ "$chain" = "$(oracle "$dir/cpp-dwarf5/ZkeCppHost.exe" "$fault_address")" ] || fail "the chain is llvm-symbolizer's own"
# The DWARF 4 build is another build of the same code: by its ids it is refused (below), so
# the two are compared on the log as an older reporter wrote it, without the Modules section,
# where the code shown decides.
awk 'skip && /^\r?$/ {skip = 0} skip {next}
     /^\r?$/ {if (holding) print held; held = $0; holding = 1; next}
     holding && /^Modules:\r?$/ {skip = 1; holding = 0; next}
     holding {print held; holding = 0} {print}
     END {if (holding) print held}' Cpp.ZKE >CppNoIds.ZKE
grep -q '^Modules:' CppNoIds.ZKE && fail "the Modules sections left out of CppNoIds.ZKE"
"$zke" list CppNoIds.ZKE >/dev/null || fail "the log without Modules sections reads"
diff <("$zke" symbolize CppNoIds.ZKE --symbols ../cpp-dwarf4 2>&1) <("$zke" symbolize CppNoIds.ZKE --symbols ../cpp-dwarf5 2>&1) >/dev/null ||
    fail "DWARF 4 and DWARF 5 of the same code give the same lines"
abort_first=$("$zke" symbolize Cpp.ZKE --symbols ../cpp-dwarf5 2>/dev/null | first_frame 2)
[ "$abort_first" = "    Source: Abort() (ZkeCppHost.cpp:$(cpp_line abort-call))" ] || fail "abort: the line of the call ($abort_first)"
raise_first=$("$zke" symbolize Cpp.ZKE --symbols ../cpp-dwarf5 2>/dev/null | first_frame 3)
[ "$raise_first" = "    Source: Raise() (ZkeCppHost.cpp:$(cpp_line raise-call))" ] || fail "raise: the line of the call ($raise_first)"
map_first=$("$zke" symbolize Cpp.ZKE --symbols ../cpp-map 2>/dev/null | first_frame 1)
[ "$map_first" = "    Source: Checkout(shop::Order const&)" ] || fail "GNU ld map of a C++ program: the demangled name ($map_first)"
for order in "../cpp ../cpp-dwarf5" "../cpp-dwarf5 ../cpp" "../cpp-map ../cpp-dwarf5" "../cpp-dwarf5 ../cpp-map"; do
    # shellcheck disable=SC2086
    [ "$("$zke" symbolize Cpp.ZKE --symbols $order 2>/dev/null | first_frame 1)" = "$expected_chain" ] ||
        fail "the copy with debug information wins: $order"
done
[ "$("$zke" symbolize Cpp.ZKE --symbols ../cpp-dwarf5/ZkeCppHost.exe 2>/dev/null | first_frame 1)" = "$expected_chain" ] ||
    fail "--symbols naming the file itself"
stripped_err=$("$zke" symbolize Cpp.ZKE --symbols ../cpp /nonexistent 2>&1 >/dev/null); status=$?
[ $status -eq 1 ] || fail "nothing symbolized: status 1 (got $status)"
grep -qx 'zke: no symbols for ZkeCppHost.exe' <<<"$stripped_err" || fail "a module without symbols is named"
[ "$(grep -c 'no symbols for ZkeCppHost.exe' <<<"$stripped_err")" -eq 1 ] || fail "once a run"
grep -qx 'zke: /nonexistent: no such folder' <<<"$stripped_err" || fail "a symbol folder that does not exist is named"

# 8. Reports that name their modules' ids (the Modules section, made here from the files as
# the DLL writes it): exactly that build is taken, from folders, store trees and a symbol server.
pe_ids() {  # pe_ids <file>: size code-id debug-id
    python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", d, 0x3C)[0]
opt = pe + 24
ts, = struct.unpack_from("<I", d, pe + 8)
size, = struct.unpack_from("<I", d, opt + 56)
sections = [struct.unpack_from("<8sIIII", d, opt + 224 + 40 * i) for i in range(struct.unpack_from("<H", d, pe + 6)[0])]
rva, length = struct.unpack_from("<II", d, opt + 96 + 6 * 8)
debug = "-"
for name, vsize, va, raw_size, raw in sections:
    if va <= rva < va + max(vsize, raw_size):
        entry = raw + rva - va
        for k in range(length // 28):
            typ, sz, addr, ptr = struct.unpack_from("<IIII", d, entry + 28 * k + 12)
            if typ == 2 and d[ptr:ptr + 4] == b"RSDS":
                g = struct.unpack_from("<IHH8B", d, ptr + 4)
                age, = struct.unpack_from("<I", d, ptr + 20)
                debug = "%08X%04X%04X" % g[:3] + "".join("%02X" % b for b in g[3:]) + "%x" % age
print("%08X %08X%x %s" % (size, ts, size, debug))
PY
}
read -r cpp_size cpp_code cpp_debug <<<"$(pe_ids "$dir/cpp/ZkeCppHost.exe")"
cpp_path=$("$zke" show Cpp.ZKE 1 | tr -d '\r' | grep -m1 '^    Filename: .*ZkeCppHost.exe$' | sed 's/^    Filename: //')
# with_modules <log> <N> <Modules lines...>: report N with a Modules section, unless the DLL wrote one.
with_modules() {
    local log=$1 n=$2; shift 2
    "$zke" show "$log" "$n"
    if ! "$zke" show "$log" "$n" | tr -d '\r' | grep -q '^Modules:$'; then
        printf '\r\nModules:\r\n'; printf '%s\r\n' "$@"
    fi
}
module_line() { printf '00400000  %s  %-16s  %-40s  %s' "$@"; }
: >CppIds.ZKE
for n in 1 2 3; do
    with_modules Cpp.ZKE $n "$(module_line "$cpp_size" "$cpp_code" "$cpp_debug" "$cpp_path")" >>CppIds.ZKE
done
"$zke" list CppIds.ZKE >/dev/null || fail "the reports with a Modules section read"
[ "$("$zke" symbolize CppIds.ZKE --symbols ../cpp-dwarf5 2>/dev/null | first_frame 1)" = "$expected_chain" ] ||
    fail "by ids: the unstripped copy is the stripped build (its build id)"
refused=$("$zke" symbolize CppIds.ZKE --symbols ../cpp-dwarf4 2>&1 >/dev/null); status=$?
grep -q "^zke: .*cpp-dwarf4/ZkeCppHost.exe: code id .*, not the report's $cpp_code / $cpp_debug, refused$" <<<"$refused" ||
    fail "another build with the same code bytes is refused by its ids"
[ $status -eq 1 ] || fail "nothing taken: status 1"
work=$(mktemp -d "${TMPDIR:-/tmp}/zke-store.XXXXXX")
server_pid=
cleanup_store() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup_store EXIT
mkdir -p "$work/store/ZkeCppHost.exe/$cpp_code" "$work/zipped"
cp "$dir/cpp-dwarf5/ZkeCppHost.exe" "$work/store/ZkeCppHost.exe/$cpp_code/"
[ "$("$zke" symbolize CppIds.ZKE --symbols "$work/store" 2>/dev/null | first_frame 1)" = "$expected_chain" ] ||
    fail "a symbol-store tree"
cp "$dir/cpp-dwarf5/ZkeCppHost.exe" "$work/zipped/ZkeCppHost.ex_"
zipped=$("$zke" symbolize CppIds.ZKE --symbols "$work/zipped" 2>&1 >/dev/null)
grep -qxF "zke: $work/zipped/ZkeCppHost.ex_: a compressed store file, not read (expand it to ZkeCppHost.exe)" <<<"$zipped" ||
    fail "a compressed store file is refused with a line"
# A tree whose links loop, and a map file of 100 MB of garbage: read in bounded time.
mkdir -p "$work/loop/a" "$work/garbage"
ln -s ../a "$work/loop/a/again"; ln -s "$work/loop" "$work/loop/a/top"
cp "$dir/cpp-dwarf5/ZkeCppHost.exe" "$work/loop/a/"
start=$(date +%s)
[ "$(timeout 60 "$zke" symbolize CppIds.ZKE --symbols "$work/loop" 2>/dev/null | first_frame 1)" = "$expected_chain" ] ||
    fail "a store tree with looping links"
cp "$dir/cpp/ZkeCppHost.exe" "$work/garbage/"
head -c 100000000 /dev/urandom >"$work/garbage/ZkeCppHost.map"
timeout 60 "$zke" symbolize Cpp.ZKE --symbols "$work/garbage" >/dev/null 2>&1; status=$?
[ $status -eq 1 ] || fail "a garbage map gives nothing (status $status)"
rm -f "$work/garbage/ZkeCppHost.map"
echo "looping links and the 100 MB garbage map: $(( $(date +%s) - start )) s"

# The symbol server: on 127.0.0.1, for at most 150 s.
mkdir -p "$work/srv/ZkeCppHost.exe/$cpp_code" "$work/srv/other/ZkeCppHost.exe/$cpp_code"
cp "$dir/cpp-dwarf5/ZkeCppHost.exe" "$work/srv/ZkeCppHost.exe/$cpp_code/"
cp "$dir/cpp-dwarf4/ZkeCppHost.exe" "$work/srv/other/ZkeCppHost.exe/$cpp_code/"
python3 "$source/SymbolServer.py" "$work/srv" "$work/port" 150 &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
server="http://127.0.0.1:$(cat "$work/port")"
export ZKE_FETCH_MAX_BYTES=1000000 ZKE_FETCH_SECONDS=3
key="ZkeCppHost.exe/$cpp_code/ZkeCppHost.exe"
# server_case <build: zke|zke.exe> <mode> <expected line, a pattern>: nothing kept in the cache
server_case() {
    local build=$1 mode=$2 expected=$3 cache out began
    cache="$work/cache-$mode-${build%.exe}"
    began=$(date +%s)
    if [ "$build" = zke ]; then
        out=$("$zke" symbolize CppIds.ZKE --symbols "srv*$cache*$server/$mode" 2>&1 >/dev/null)
    else
        # Through _NT_SYMBOL_PATH for this build.
        out=$(_NT_SYMBOL_PATH="srv*$(windows_path "$cache")*$server/$mode" win_zke symbolize CppIds.ZKE | grep '^zke: ')
    fi
    grep -q "$expected" <<<"$out" || { fail "$build, server $mode: '$expected'"; echo "$out" | head -3; }
    [ "$(grep -c "$server/$mode/$key" <<<"$out")" -eq 1 ] || fail "$build, server $mode: one line"
    [ $(( $(date +%s) - began )) -le 12 ] || fail "$build, server $mode: within the bound"
    [ -z "$(find "$cache" -type f 2>/dev/null)" ] || fail "$build, server $mode: nothing kept in the cache"
}
for build in zke zke.exe; do
    server_case $build 404 "^zke: $server/404/$key: HTTP status 404$"
    server_case $build 500 "^zke: $server/500/$key: HTTP status 500$"
    server_case $build loop "^zke: $server/loop/$key: more than 8 redirects$"
    server_case $build big "^zke: $server/big/$key: larger than 1000000 bytes$"
    server_case $build stall "^zke: $server/stall/$key: no whole answer within 3 s$"
    server_case $build other "^zke: $server/other/$key: code id .*, not the report's $cpp_code / $cpp_debug, refused$"
done
[ "$("$zke" symbolize CppIds.ZKE --symbols "srv*$work/cache*$server/hop" 2>/dev/null | first_frame 1)" = "$expected_chain" ] ||
    fail "fetched from the server through a redirect"
cmp -s "$work/cache/$key" "$dir/cpp-dwarf5/ZkeCppHost.exe" || fail "the fetched file is kept in the cache under its key"
[ "$(find "$work/cache" -type f | wc -l)" -eq 1 ] || fail "the cache holds that file alone"
[ "$(_NT_SYMBOL_PATH="srv*$work/cache*$server/404" "$zke" symbolize CppIds.ZKE 2>/dev/null | first_frame 1)" = "$expected_chain" ] ||
    fail "_NT_SYMBOL_PATH, and the cache before the server"
# zke.exe fetches through WinHTTP into a cache of its own; its lines are compared below.
mkdir -p "$dir/cpp-cache"; rm -rf "$dir/cpp-cache/"*
win_zke symbolize CppIds.ZKE --symbols "srv*$(windows_path "$dir/cpp-cache")*$server/hop" >/dev/null
cmp -s "$dir/cpp-cache/$key" "$dir/cpp-dwarf5/ZkeCppHost.exe" || fail "zke.exe: the fetched file is kept in the cache"
long=$(printf 'C:\\symbols;%.0s' $(seq 1024))
started=$(date +%s)
too_long=$(_NT_SYMBOL_PATH=$long timeout 20 "$zke" symbolize CppIds.ZKE 2>&1 >/dev/null); status=$?
grep -q "^zke: _NT_SYMBOL_PATH is ${#long} characters long, more than 2048: not used$" <<<"$too_long" && [ $status -eq 1 ] ||
    fail "a 10 KiB _NT_SYMBOL_PATH: a clear error ($too_long)"
[ $(( $(date +%s) - started )) -le 5 ] || fail "a 10 KiB _NT_SYMBOL_PATH: at once"
# The MSVC-style host's PDB by its debug id, from a store tree and from the server, the
# module file in a folder without it; a PDB of another link is refused.
read -r msvc_size msvc_code msvc_debug <<<"$(pe_ids "$dir/msvc/ZkeMsvcHost.exe")"
msvc_path=$("$zke" show "$msvc_log" 1 | tr -d '\r' | grep -m1 '^    Filename: .*ZkeMsvcHost.exe$' | sed 's/^    Filename: //')
with_modules "$msvc_log" 1 "$(module_line "$msvc_size" "$msvc_code" "$msvc_debug" "$msvc_path")" \
    "    PDB ZkeMsvcHost.pdb" >"$work/MsvcIds.ZKE"
mkdir -p "$work/msvc-exe" "$work/pdbstore/ZkeMsvcHost.pdb/$msvc_debug" "$work/srv/ZkeMsvcHost.pdb/$msvc_debug" "$work/badpdb"
cp "$dir/msvc/ZkeMsvcHost.exe" "$work/msvc-exe/"
cp "$dir/msvc-pdb/ZkeMsvcHost.pdb" "$work/pdbstore/ZkeMsvcHost.pdb/$msvc_debug/"
cp "$dir/msvc-pdb/ZkeMsvcHost.pdb" "$work/srv/ZkeMsvcHost.pdb/$msvc_debug/"
python3 - "$dir/msvc-pdb/ZkeMsvcHost.pdb" "$work/badpdb/ZkeMsvcHost.pdb" "$msvc_debug" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
g = sys.argv[3][:32]
guid = struct.pack("<IHH", int(g[:8], 16), int(g[8:12], 16), int(g[12:16], 16)) + bytes.fromhex(g[16:32])
assert guid in d
open(sys.argv[2], "wb").write(d.replace(guid, guid[:-1] + bytes([guid[-1] ^ 0xFF])))
PY
check_pdb_lines() {  # check_pdb_lines <what> <output>
    local what=$1 output=$2 f
    for f in "MsvcLevel2 MsvcLevel2-write" "MsvcLevel1 MsvcLevel1-call" "start start-call"; do
        set -- $f
        grep -qxF "    Source: $1 (ZkeMsvcHost.c:$(line_of ZkeMsvcHost.c "$2"))" <<<"$output" || fail "$what: $1"
    done
}
pdb_store=$("$zke" symbolize "$work/MsvcIds.ZKE" --symbols "$work/msvc-exe" "$work/pdbstore" 2>/dev/null | tr -d '\r')
check_pdb_lines "the PDB from a store tree" "$pdb_store"
pdb_bad=$("$zke" symbolize "$work/MsvcIds.ZKE" --symbols "$work/msvc-exe" "$work/badpdb" 2>&1 >/dev/null)
grep -q "^zke: $work/badpdb/ZkeMsvcHost.pdb: debug id .*, not the report's $msvc_debug, refused$" <<<"$pdb_bad" ||
    fail "a PDB of another link is refused by its debug id"
pdb_server=$("$zke" symbolize "$work/MsvcIds.ZKE" --symbols "$work/msvc-exe" "srv*$work/pdbcache*$server/ok" 2>/dev/null | tr -d '\r')
check_pdb_lines "the PDB from the server" "$pdb_server"
cmp -s "$work/pdbcache/ZkeMsvcHost.pdb/$msvc_debug/ZkeMsvcHost.pdb" "$dir/msvc-pdb/ZkeMsvcHost.pdb" ||
    fail "the fetched PDB is kept in the cache"
diff <(echo "$pdb_store") <(win_out symbolize "$(windows_path "$work/MsvcIds.ZKE")" --symbols "$(windows_path "$work/msvc-exe")" \
                                "$(windows_path "$work/pdbstore")") >/dev/null || fail "zke.exe: the PDB from a store tree"
unset ZKE_FETCH_MAX_BYTES ZKE_FETCH_SECONDS
kill "$server_pid" 2>/dev/null; server_pid=
cd "$dir/run" || exit 1

# 9. zke.exe under Wine prints what the native build prints.
same() {  # same <what> <args...>
    local what=$1; shift
    diff <("$zke" "$@" 2>&1) <(win_zke "$@" 2>&1) >/dev/null || { fail "zke.exe and zke differ: $what"; diff <("$zke" "$@" 2>&1) <(win_zke "$@" 2>&1) | head -5; }
}
same "list" list Kinds.ZKE Damaged.ZKE
same "list --json" list --json Kinds.ZKE
same "buckets" buckets Twice.ZKE Kinds.ZKE Bases.ZKE
same "buckets --json" buckets --json Bases.ZKE
# The corpus of real logs (tests/zke/corpus): zke.exe's JSON and page are the native zke's.
cd "$source/corpus" || exit 1
corpus_logs=$(LC_ALL=C ls logs/*.ZKE)
# shellcheck disable=SC2086
same "the corpus: list --json" list --json $corpus_logs
# shellcheck disable=SC2086
same "the corpus: buckets --json" buckets --json $corpus_logs
# shellcheck disable=SC2086
same "the corpus: html" html $corpus_logs -o -
cd "$dir/run" || exit 1
# Without llvm-symbolizer zke.exe has DbgHelp alone. One known difference then: Wine's DbgHelp
# does not read the DWARF of the MinGW run-time's own start-up code, which llvm-symbolizer
# does. Any other difference fails, and so does its end.
differences=$(diff <("$zke" symbolize Twice.ZKE Bases.ZKE --symbols ../dwarf 2>/dev/null | tr -d '\r') \
                   <(win_out symbolize Twice.ZKE Bases.ZKE --symbols ../dwarf) | grep '^[<>]')
grep -Ev '^<     Source: [^ ]+ \(crtexe\.c:[0-9]+\)$' <<<"$differences" | grep -q . &&
    { fail "zke.exe symbolize (DWARF, DbgHelp) differs"; head -5 <<<"$differences"; }
grep -q crtexe <<<"$differences" || fail "the known difference (run-time start-up code) is gone: update the test"
diff <("$zke" symbolize "$msvc_log" --symbols ../msvc-pdb 2>/dev/null | tr -d '\r') \
     <(cd "$dir/msvc" && win_out symbolize ZkeMsvcHost.ZKE --symbols ../msvc-pdb) >/dev/null ||
    fail "zke.exe symbolize (PDB) differs"

# 8. The command line's conventions, as processes: status, and which stream says something.
#    <status> <stdout: out or -> <stderr: err or -> <arguments...>, run in run/.
while read -r want_status want_out want_err args; do
    "$zke" $args >"$dir/case.out" 2>"$dir/case.err"; status=$?
    [ $status -eq "$want_status" ] || fail "zke $args: status $status, not $want_status"
    if [ "$want_out" = out ]; then [ -s "$dir/case.out" ] || fail "zke $args: nothing on standard output"
    else [ -s "$dir/case.out" ] && fail "zke $args: standard output not empty"; fi
    if [ "$want_err" = err ]; then [ -s "$dir/case.err" ] || fail "zke $args: nothing on standard error"
    else [ -s "$dir/case.err" ] && fail "zke $args: standard error not empty: $(head -2 "$dir/case.err")"; fi
done <<'TABLE'
0 out - --help
0 out - -h
0 out - --version
0 out - list --help
0 out - symbolize -h
0 out - html --help
1 - err
1 - err frobnicate Kinds.ZKE
1 - err list --bogus Kinds.ZKE
1 - err buckets --frames Kinds.ZKE
0 out - buckets --frames=2 Twice.ZKE
0 out - buckets --frames 2 Twice.ZKE
0 out - list .
0 out - list --json Kinds.ZKE
2 out err list Kinds.ZKE missing.ZKE
2 - err list missing.ZKE
2 - err list ZkeHost.exe
1 - err html Kinds.ZKE
1 - err show Kinds.ZKE
TABLE
"$zke" list Kinds.ZKE missing.ZKE 2>/dev/null | grep -q missing && fail "a missing file gets a heading on standard output"
"$zke" list . | grep -qx './Twice.ZKE:' || fail "a folder: its logs, each headed by its path"
"$zke" list --json Kinds.ZKE | grep -q '"time_local":"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]\{3\}"' ||
    fail "list --json: an ISO 8601 time_local"
# Standard input, in both builds (zke.exe reads it as bytes).
diff <("$zke" list - <Kinds.ZKE) <("$zke" list Kinds.ZKE) >/dev/null || fail "list - reads standard input"
diff <("$zke" show - 2 <Kinds.ZKE) two.part >/dev/null || fail "show - 2 reads standard input"
# wine-run.sh gives a program no standard input of ours: cmd redirects it from the log.
diff <("$wine_run" cmd /c "Z:${zke_exe//\//\\} list - < Kinds.ZKE" | tr -d '\r') <("$zke" list Kinds.ZKE) >/dev/null ||
    fail "zke.exe list - reads standard input"
# A log whose line ends became LF: read as the CR LF one, with nothing said about it.
mkdir -p "$dir/lf" && tr -d '\r' <Twice.ZKE >"$dir/lf/Twice.ZKE" && tr -d '\r' <Kinds.ZKE >"$dir/lf/Kinds.ZKE"
(cd "$dir/lf" && "$zke" buckets Twice.ZKE Kinds.ZKE 2>&1) | diff - <("$zke" buckets Twice.ZKE Kinds.ZKE) >/dev/null ||
    fail "buckets of LF-only logs"
diff <("$zke" symbolize ../lf/Twice.ZKE --symbols ../dwarf 2>&1) <("$zke" symbolize Twice.ZKE --symbols ../dwarf 2>&1) >/dev/null ||
    fail "symbolize of an LF-only log"
[ "$("$zke" list ../lf/Kinds.ZKE 2>&1 | sed 's/  [0-9]* bytes$//')" = "$(sed 's/  [0-9]* bytes$//' <<<"$list")" ] ||
    fail "list of an LF-only log"
"$zke" show ../lf/Kinds.ZKE 2 | cmp -s - <(tr -d '\r' <two.part) || fail "show gives an LF-only report as it stands"
same "an LF-only log" list ../lf/Kinds.ZKE

# 9. The page, in headless Chromium: no console message, a row per bucket, source lines, not blank.
chromium=${ZKE_CHROMIUM:-/usr/bin/chromium}
page="$dir/page.html"
rm -f "$page" "$dir/page.png"
"$zke" html Twice.ZKE Kinds.ZKE Bases.ZKE --symbols ../dwarf -o "$page" || fail "zke html"
grep -Eiq '<(link|img|iframe)|src=|url\(|@import|https?:' "$page" && fail "the page refers to something outside it"
browse() { timeout 60 "$chromium" --headless --no-sandbox --disable-gpu --user-data-dir="$dir/chromium" "$@" "file://$page"; }
browse --enable-logging=stderr --v=0 --dump-dom >"$dir/page.dom" 2>"$dir/page.log" || fail "Chromium read the page"
grep 'CONSOLE' "$dir/page.log" && fail "the page logged to the console"
bucket_rows=$(grep -o '<tr class="bucket"' "$dir/page.dom" | wc -l)
bucket_lines=$("$zke" buckets Twice.ZKE Kinds.ZKE Bases.ZKE | wc -l)
[ "$bucket_rows" -eq "$bucket_lines" ] || fail "the page shows $bucket_rows buckets, zke buckets $bucket_lines"
grep -q "<span id=\"shown\">$bucket_lines of $bucket_lines buckets shown</span>" "$dir/page.dom" ||
    fail "the page's script ran and counted the rows"
grep -q "<div class=\"src\">Source: Level3 (ZkeHost.cpp:$(line_of ZkeHost.cpp Level3-write))</div>" "$dir/page.dom" ||
    fail "the page shows the signature frames' source lines"
grep -q '<a href="#example-1">Twice.ZKE #1</a>' "$dir/page.dom" || fail "the page links each bucket to its example"
browse --screenshot="$dir/page.png" --window-size=1000,800 >/dev/null 2>&1
colours=$(python3 "$source/PngColors.py" "$dir/page.png") || fail "the screenshot"
echo "screenshot: $colours"
read -r count _ percent _ <<<"$colours"
[ "${count:-0}" -ge 16 ] && [ "${percent%%.*}" -ge 2 ] || fail "the screenshot looks blank: $colours"
# zke.exe with llvm-symbolizer: no Windows build of it is on this machine, so zke.exe runs a
# stand-in that replays what the real one answered the native zke on the same logs and files
# (SymbolizerReplay.cpp): it checks zke.exe's side of that road, not llvm-symbolizer.exe.
replay="$dir/replay"
rm -rf "$replay"; mkdir -p "$replay"
printf '#!/bin/sh\ntee -a "%s/questions" | llvm-symbolizer "$@" | tee -a "%s/answers"\n' "$replay" "$replay" >"$replay/record"
chmod +x "$replay/record"
replay_cases=("cpp|Cpp.ZKE --symbols ../cpp-dwarf5" "cpp|CppNoIds.ZKE --symbols ../cpp-dwarf4"
              "cpp|CppIds.ZKE --symbols srv*../cpp-cache*http://127.0.0.1:9/none"
              "run|Twice.ZKE Bases.ZKE --symbols ../dwarf")
for c in "${replay_cases[@]}"; do
    # shellcheck disable=SC2086
    (cd "$dir/${c%%|*}" && ZKE_LLVM_SYMBOLIZER="$replay/record" "$zke" symbolize ${c#*|} >/dev/null 2>&1)
done
export ZKE_LLVM_SYMBOLIZER ZKE_REPLAY
ZKE_LLVM_SYMBOLIZER=$(windows_path "$replay_exe")
ZKE_REPLAY="$(windows_path "$replay/questions");$(windows_path "$replay/answers")"
for c in "${replay_cases[@]}"; do
    # shellcheck disable=SC2086
    native=$(cd "$dir/${c%%|*}" && env -u ZKE_LLVM_SYMBOLIZER "$zke" symbolize ${c#*|} 2>/dev/null | tr -d '\r')
    # shellcheck disable=SC2086
    windows=$(cd "$dir/${c%%|*}" && win_out symbolize ${c#*|})
    grep '^replay: ' <<<"$windows" | head -3 | grep . && fail "zke.exe asked what zke did not: ${c#*|}"
    diff <(echo "$native") <(grep -v '^replay: ' <<<"$windows") >/dev/null ||
        { fail "zke.exe with llvm-symbolizer differs: ${c#*|}"; diff <(echo "$native") <(echo "$windows") | head -5; }
    grep -q '^    Inlined into: ' <<<"$native" || [ "${c%%|*}" = run ] || fail "inline frames compared: ${c#*|}"
done
# llvm-symbolizer.exe beside zke.exe is found without being named.
beside="$replay/bin"
mkdir -p "$beside"; cp "$zke_exe" "$beside/"; cp "$replay_exe" "$beside/llvm-symbolizer.exe"
diff <(cd "$dir/cpp" && env -u ZKE_LLVM_SYMBOLIZER "$zke" symbolize Cpp.ZKE --symbols ../cpp-dwarf5 2>/dev/null | tr -d '\r') \
     <(cd "$dir/cpp" && env -u ZKE_LLVM_SYMBOLIZER "$wine_run" "$beside/zke.exe" symbolize Cpp.ZKE --symbols ../cpp-dwarf5 |
       tr -d '\r' | grep -v '^zke: ') >/dev/null || fail "zke.exe finds llvm-symbolizer.exe beside it"
unset ZKE_LLVM_SYMBOLIZER ZKE_REPLAY

# 10. Signatures: one function reads two missing keys through at(), three builds with the code
# moved and one with 40 lines added above that function and 40 inside another, shipped stripped
# (build 2 without a build id). By address: one bucket a report; with symbols: one bucket a
# site, across the builds, the site named by its line's distance from the function's first.
at_line() { line_of ZkeAtHost.cpp "$1"; }
for build in 0 1 2 3; do
    rm -f "$dir/at/v$build/"*.ZKE
    for key in host port; do
        (cd "$dir/at/v$build" && "$wine_run" ./ZkeAtHost.exe "$key" At >/dev/null 2>&1)
        status=$?
        [ $status -eq 255 ] || fail "ZkeAtHost $key (build $build) exited with $status"
    done
done
cd "$dir/at" || exit 1
offsets=$(grep -ah '^    thrown at ' v*/At.ZKE | awk '{print $4}' | sort -u | wc -l)
[ "$offsets" -eq 4 ] || fail "the four builds throw at four offsets ($offsets)"
plain=$("$zke" buckets v*/At.ZKE)
[ "$(wc -l <<<"$plain")" -eq 8 ] || fail "without symbols: a bucket a report (8): $plain"
grouped=$("$zke" buckets v*/At.ZKE --symbols ../at-debug 2>/dev/null)
echo "$grouped"
[ "$(wc -l <<<"$grouped")" -eq 2 ] || fail "with symbols: two buckets, one a site"
for mark in host-at port-at; do
    grep -q "^4  .*!(anonymous namespace)::Connect((anonymous namespace)::Config const&) (ZkeAtHost.cpp:+$(($(at_line $mark) - $(at_line connect)))) < " \
        <<<"$grouped" || fail "a bucket of the four builds at $mark"
done
grep -q '_Z\|0001:' <<<"$grouped" && fail "with symbols no mangled name and no address is left"
page=$("$zke" html v*/At.ZKE --symbols ../at-debug -o - 2>/dev/null)
[ "$(grep -c '<tr class="bucket"' <<<"$page")" -eq 2 ] || fail "the page groups by the symbols too"
grep -q '_ZN' <<<"$page" && fail "no mangled name on the page"
# The Cause comes before the registers on the page.
[ "$(grep -n '^Cause:' <<<"$page" | head -1 | cut -d: -f1)" -lt "$(grep -n '^EAX=' <<<"$page" | head -1 | cut -d: -f1)" ] ||
    fail "the page's example shows the Cause first"
# The throw place gets its source line.
thrown=$("$zke" symbolize v1/At.ZKE --symbols ../at-debug/v1 2>/dev/null | tr -d '\r' | grep -A1 '^    thrown at ' | sed -n 2p)
[ "$thrown" = "    Source: (anonymous namespace)::Config::at(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&) const [clone .cold] (ZkeAtHost.cpp:$(at_line throw))" ] ||
    fail "thrown at is symbolized ($thrown)"
# The store: builds 0 and 1 by their build ids, build 2 by the shipped file's code id.
store="$work/at-store"
read -r _ _ debug0 <<<"$(pe_ids ../at-debug/v0/ZkeAtHost.exe)"
read -r _ code2 _ <<<"$(pe_ids v2/ZkeAtHost.exe)"
added=$("$zke" store add ../at-debug/v0/ZkeAtHost.exe ../at-debug/v1/ZkeAtHost.exe --store "$store") ||
    fail "store add of the builds with build ids"
grep -qx "ZkeAtHost.exe/$debug0/ZkeAtHost.exe" <<<"$added" || fail "filed under the debug id: $added"
"$zke" store add ../at-debug/v2/ZkeAtHost.exe --for v2/ZkeAtHost.exe --store "$store" | grep -qx "ZkeAtHost.exe/$code2/ZkeAtHost.exe" ||
    fail "a build without a build id is filed under the shipped file's code id"
[ "$(find "$store" -type f | wc -l)" -eq 3 ] || fail "three files in the store"
from_store=$("$zke" symbolize v2/At.ZKE --symbols "$store" 2>/dev/null | tr -d '\r')
grep -qx "    Source: (anonymous namespace)::Connect((anonymous namespace)::Config const&) (ZkeAtHost.cpp:$(at_line port-at))" <<<"$from_store" ||
    fail "the stripped build's log symbolized from the store"
[ "$("$zke" buckets v[012]/At.ZKE --symbols "$store" 2>/dev/null | wc -l)" -eq 2 ] || fail "two buckets from the store"
# zke.exe files the same files under the same keys.
win_store="$work/at-store-win"
win_zke store add ../at-debug/v0/ZkeAtHost.exe ../at-debug/v1/ZkeAtHost.exe --store "$(windows_path "$win_store")" >/dev/null &&
    win_zke store add ../at-debug/v2/ZkeAtHost.exe --for v2/ZkeAtHost.exe --store "$(windows_path "$win_store")" >/dev/null ||
    fail "zke.exe store add"
diff -r "$store" "$win_store" >/dev/null || fail "zke.exe store add files what zke files"
# Files that are not the shipped build are refused, and nothing is filed.
for pair in "../at-debug/v0/ZkeAtHost.exe v1/ZkeAtHost.exe|not the shipped file's" \
            "../at-debug/v1/ZkeAtHost.exe v2/ZkeAtHost.exe|not the shipped file's none" \
            "../at-debug/v2/ZkeAtHost.exe v1/ZkeAtHost.exe|not the shipped file's" \
            "../at-debug/v2/ZkeAtHost.exe v0/ZkeAtHost.exe|not the shipped file's" \
            "../at-debug/v2/ZkeAtHost.exe ../run/ZkeHost.exe|its sections differ" \
            "v2/At.ZKE v2/ZkeAtHost.exe|not an executable, a DLL or a PDB"; do
    read -r file shipped <<<"${pair%%|*}"
    refused=$("$zke" store add "$file" --for "$shipped" --store "$work/refused" 2>&1 >/dev/null); status=$?
    [ $status -eq 2 ] && grep -q "^zke: $file: .*${pair#*|}.*, not filed$" <<<"$refused" ||
        fail "$file for $shipped refused ($status: $refused)"
done
[ ! -e "$work/refused" ] || [ -z "$(find "$work/refused" -type f)" ] || fail "nothing filed when refused"
cd "$dir/run" || exit 1

[ $failures -eq 0 ] && echo "zke end to end: all good"
exit $((failures != 0))
