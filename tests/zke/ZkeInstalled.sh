#!/usr/bin/env bash
# The native tree's install gives the optimised zke without sanitizers, and the desk tool's
# document quotes its --help word for word.
#   ZkeInstalled.sh <native build dir> <docs/desk.md> <scratch dir>
set -uo pipefail
build=$1 doc=$2 scratch=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
rm -rf "$scratch" && mkdir -p "$scratch" || exit 1

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null || fail "cmake --install of the native tree"
zke="$scratch/prefix/bin/zke"
[ -x "$zke" ] || { echo "FAIL: no bin/zke installed"; exit 1; }
nm "$zke" | grep -q __asan_init && fail "the installed zke carries AddressSanitizer"
nm "$zke" | grep -q __ubsan_handle && fail "the installed zke carries UndefinedBehaviorSanitizer"
"$zke" --version | grep -qx 'zke [0-9.]*' || fail "installed zke --version"

# The block after "$ zke --help" in the document, up to its closing fence.
sed -n '/^\$ zke --help$/,/^```$/p' "$doc" | sed '1d;$d' >"$scratch/doc-help.txt"
[ -s "$scratch/doc-help.txt" ] || fail "$doc quotes zke --help after a line '\$ zke --help'"
"$zke" --help >"$scratch/help.txt"; status=$?
[ $status -eq 0 ] || fail "zke --help exits with $status"
diff -u "$scratch/doc-help.txt" "$scratch/help.txt" || fail "the zke --help in $doc is not what zke prints"

[ $failures -eq 0 ] && echo "installed zke and its documented help: all good"
exit $((failures != 0))
