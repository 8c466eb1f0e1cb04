#!/usr/bin/env bash
# Runs a command beside an X server of its own (Xvfb), on a display number the server picks
# free, given to the command as ZKE_DISPLAY (wine-run.sh hands it to Wine as DISPLAY). When Xvfb
# cannot start, the command runs all the same without ZKE_DISPLAY, and says so.
set -u
ready=$(mktemp "${TMPDIR:-/tmp}/zke-xvfb.XXXXXX")
pid=
if command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$ready" </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        [ -s "$ready" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
fi
if [ -s "$ready" ]; then
    export ZKE_DISPLAY=":$(tr -d '[:space:]' <"$ready")"
else
    echo "WithXvfb: no X server could be started; running without a display"
fi
"$@"
status=$?
[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
rm -f "$ready"
exit $status
