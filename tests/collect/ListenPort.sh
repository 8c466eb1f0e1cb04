# Sourced by the collector's shell tests.
# listen_port <stderr of zke serve>: the loopback port the server says it listens on, once it
# does (within 60 s); fails when it never does.
listen_port() {
    local port
    for _ in $(seq 600); do
        port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$1" | head -1)
        [ -n "$port" ] && { echo "$port"; return 0; }
        sleep 0.1
    done
    return 1
}
