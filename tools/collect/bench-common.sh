# What the collector's benchmarks share, sourced by them: zke and CollectLoad built optimised
# and without the sanitizers of build/native in a tree of their own, zke serve processes on
# free loopback ports, and a private PostgreSQL cluster; all of them stopped when the script
# ends.
#   root=<source dir> work_name=<folder of the run in the tree>; . bench-common.sh
# JOBS=N bounds the build's jobs (all processors by default).
tree="$root/build/collect-bench"
cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DZKE_SANITIZE=OFF -DZKE_TESTS=OFF -DZKE_TOOLS=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$tree" --target zke CollectLoad -j "${JOBS:-$(nproc)}" >/dev/null
zke="$tree/src/zke/zke"
load="$tree/tools/collect/CollectLoad"
work="$tree/$work_name"
rm -rf "$work" && mkdir -p "$work"

servers=()
stop_servers() {
    for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    servers=()
}
cluster=""
as=""
cleanup() {
    stop_servers
    [ -z "$cluster" ] || $as /usr/lib/postgresql/*/bin/pg_ctl -D "$cluster/data" -m fast -w stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
urls=()
serve() {  # serve <name> <db> [options...]: one more server, its URL appended to urls
    local name=$1 database=$2
    shift 2
    "$zke" serve --db "$database" --listen 127.0.0.1:0 --rate-per-address 1000000 --rate-per-bucket 1000000 \
        "$@" 2>"$work/$name.err" &
    servers+=($!)
    for _ in $(seq 300); do
        port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/$name.err" | head -1)
        [ -n "$port" ] && { urls+=("http://127.0.0.1:$port"); return 0; }
        sleep 0.1
    done
    cat "$work/$name.err"; exit 1
}
# A private cluster with the server's default settings and its database bench, in db; psql
# runs SQL on it. PostgreSQL refuses to run as root, so it runs as nobody then.
start_postgres() {
    cluster="$work/pg"
    mkdir -p "$cluster/s"
    if [ "$(id -u)" -eq 0 ]; then as="runuser -u nobody --"; chown -R nobody:nogroup "$cluster"; fi
    bin=$(dirname "$(ls /usr/lib/postgresql/*/bin/pg_ctl | tail -1)")
    $as "$bin/initdb" -D "$cluster/data" -U zke -A trust -E UTF8 >"$cluster/initdb.log" 2>&1
    pgport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    $as "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w \
        -o "-k $cluster/s -p $pgport -c listen_addresses=" start >/dev/null
    $as "$bin/createdb" -h "$cluster/s" -p "$pgport" -U zke bench
    db="postgresql:///bench?host=$cluster/s&port=$pgport&user=zke"
}
psql() { $as "$bin/psql" -h "$cluster/s" -p "$pgport" -U zke -d bench "$@"; }
