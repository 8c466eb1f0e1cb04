#!/usr/bin/env bash
# A folder walk stays in its tree: links to folders (a loop, a link to /, one out of the tree)
# are not followed unless --follow is given, a folder that cannot be read is one line on
# standard error, and every log is read once.
#   ZkeFolderWalk.sh <zke> <a log to copy>
set -uo pipefail
zke=$(realpath "$1") log=$(realpath "$2")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d "${TMPDIR:-/tmp}/zke-walk.XXXXXX")
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
chmod 755 "$work"
cd "$work" || exit 1
mkdir -p logs/sub logs/locked outside
cp "$log" logs/a.ZKE; cp "$log" logs/sub/b.ZKE; cp "$log" logs/locked/d.ZKE; cp "$log" outside/c.ZKE
ln -s .. logs/sub/loop   # back up to logs
ln -s / logs/root
ln -s ../outside logs/out
chmod -R a+rX "$work" && chmod 000 logs/locked
# Root reads any folder: the walk then runs as nobody, for whom the locked folder is locked.
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
walk() { timeout 20 "${as_user[@]}" "$zke" "$@" >out 2>err; }

walk list logs; status=$?
[ $status -eq 2 ] || fail "a folder that cannot be read: status 2 (got $status)"
[ "$(grep -c ':$' out)" -eq 2 ] && grep -qx 'logs/a.ZKE:' out && grep -qx 'logs/sub/b.ZKE:' out ||
    { fail "the tree's two readable logs, each once"; head -5 out; }
[ "$(cat err)" = "zke: logs/locked: a folder that cannot be read" ] || { fail "one line for the locked folder"; head -5 err; }

walk list logs/sub; status=$?
[ $status -eq 0 ] && [ ! -s err ] || fail "a link loop: nothing said ($status: $(head -2 err))"
[ "$(wc -l <out)" -eq "$("$zke" list "$log" | wc -l)" ] || fail "a link loop: its one log read once"

rm logs/root  # followed, a link to / walks the whole file system
walk list --follow logs; status=$?
[ $status -eq 2 ] || fail "--follow: status 2 for the locked folder (got $status)"
[ "$(grep -c ':$' out)" -eq 3 ] && grep -qx 'logs/out/c.ZKE:' out || { fail "--follow: the link out of the tree"; head -5 out; }
[ "$(grep -c 'a folder that cannot be read' err)" -eq 1 ] || { fail "--follow: the locked folder named once"; head -5 err; }
[ "$(wc -l <err)" -eq 1 ] || { fail "--follow: nothing else said"; head -5 err; }

[ $failures -eq 0 ] && echo "zke's folder walk: all good"
exit $((failures != 0))
