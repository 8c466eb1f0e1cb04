# Sourced by the collector's shell tests once zke and scratch are set: the failure count and
# fail, the native zke checked, the scratch folder made afresh and entered, and listen_port.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ -x "$zke" ] || { echo "FAIL: no native zke at $zke (the test command builds the native tree first)"; exit 1; }
rm -rf "$scratch" && mkdir -p "$scratch" || exit 1
cd "$scratch" || exit 1

# listen_port <stderr of zke serve>: the loopback port the server says it listens on, once it
# does (within 60 s); fails when it never does.
listen_port() {
    local port
    for _ in $(seq 600); do
        port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$1" 2>/dev/null | head -1)
        [ -n "$port" ] && { echo "$port"; return 0; }
        sleep 0.1
    done
    return 1
}
