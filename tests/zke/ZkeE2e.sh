#!/usr/bin/env bash
# The desk tool end to end: hosts crash under Wine; both builds of zke list, group, show and
# symbolize the logs they leave, and print the same.
#   ZkeE2e.sh <layout dir> <wine-run.sh> <native zke> <zke.exe> <source dir of the hosts>
set -uo pipefail
dir=$1 wine_run=$2 zke=$3 zke_exe=$4 source=$5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" >/dev/null 2>&1 || fail "$what"; }
[ -x "$zke" ] || { echo "FAIL: no native zke at $zke (the test command builds it)"; exit 1; }
line_of() { grep -n "line: $2\b" "$source/$1" | head -1 | cut -d: -f1; }
win_zke() { "$wine_run" "$zke_exe" "$@" | tr -d '\r'; }  # Wine's console adds nothing else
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

# 7. zke.exe under Wine prints what the native build prints.
same() {  # same <what> <args...>
    local what=$1; shift
    diff <("$zke" "$@" 2>&1) <(win_zke "$@" 2>&1) >/dev/null || { fail "zke.exe and zke differ: $what"; diff <("$zke" "$@" 2>&1) <(win_zke "$@" 2>&1) | head -5; }
}
same "list" list Kinds.ZKE Damaged.ZKE
same "list --json" list --json Kinds.ZKE
same "buckets" buckets Twice.ZKE Kinds.ZKE Bases.ZKE
same "buckets --json" buckets --json Bases.ZKE
# One known difference: Wine's DbgHelp does not read the DWARF of the MinGW run-time's own
# start-up code, which llvm-symbolizer does. Any other difference fails, and so does its end.
differences=$(diff <("$zke" symbolize Twice.ZKE Bases.ZKE --symbols ../dwarf | tr -d '\r') \
                   <(win_zke symbolize Twice.ZKE Bases.ZKE --symbols ../dwarf) | grep '^[<>]')
grep -Ev '^<     Source: [^ ]+ \(crtexe\.c:[0-9]+\)$' <<<"$differences" | grep -q . &&
    { fail "zke.exe symbolize (DWARF) differs"; head -5 <<<"$differences"; }
grep -q crtexe <<<"$differences" || fail "the known difference (run-time start-up code) is gone: update the test"
diff <("$zke" symbolize "$msvc_log" --symbols ../msvc-pdb | tr -d '\r') \
     <(cd "$dir/msvc" && win_zke symbolize ZkeMsvcHost.ZKE --symbols ../msvc-pdb) >/dev/null ||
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
diff <("$zke" symbolize ../lf/Twice.ZKE --symbols ../dwarf 2>&1) <("$zke" symbolize Twice.ZKE --symbols ../dwarf) >/dev/null ||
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

[ $failures -eq 0 ] && echo "zke end to end: all good"
exit $((failures != 0))
