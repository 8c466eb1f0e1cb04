#!/usr/bin/env bash
# The Debian package cpack makes of the native tree, unpacked into a scratch root: a stripped zke
# without the sanitizers, the service's unit (checked by systemd-analyze where it is installed)
# and its configuration as a conffile; then the server started from that configuration, its
# paths pointed into the scratch folder, answering /healthz; and the refusals of a bad one.
#   CollectPackage.sh <cpack> <native build dir> <scratch dir>
set -uo pipefail
cpack=$1 build=$2 scratch=$3
zke=$build/src/zke/zke
. "$(dirname "$0")/CollectCommon.sh"

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/cpack" >cpack.log 2>&1 ||
    { cat cpack.log; echo "FAIL: cpack -G DEB"; exit 1; }
deb=$(ls "$scratch"/cpack/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL: cpack made no .deb"; exit 1; }
dpkg-deb -x "$deb" root && dpkg-deb -e "$deb" control || { echo "FAIL: dpkg-deb cannot unpack $deb"; exit 1; }

# The contents.
bin=root/usr/bin/zke unit=root/lib/systemd/system/zke-serve.service conf=root/etc/zke/serve.conf
for f in "$bin" "$unit" "$conf"; do [ -f "$f" ] || fail "the package lacks /${f#root/}"; done
file "$bin" | grep -q ', stripped' || fail "/usr/bin/zke is not stripped: $(file -b "$bin")"
readelf -S "$bin" | grep -q '\.debug_' && fail "/usr/bin/zke keeps .debug sections"
grep -qa AddressSanitizer "$bin" && fail "/usr/bin/zke carries AddressSanitizer"
"$bin" --version | grep -qx 'zke [0-9.]*' || fail "the packaged zke --version"
[ "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/zke/serve.conf" {print $1}')" = "-rw-r-----" ] ||
    fail "/etc/zke/serve.conf is not 0640 in the package (it may hold a password)"
grep -qx /etc/zke/serve.conf control/conffiles || fail "/etc/zke/serve.conf is not a conffile"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libsqlite3 libpq5 libcurl libssl; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
for script in postinst prerm postrm; do
    [ -x "control/$script" ] && sh -n "control/$script" || fail "the $script script is not a runnable sh script"
done
grep -q 'adduser --system' control/postinst || fail "postinst makes no system user"

# The unit: how it runs the server, sandboxed, and whether systemd takes it.
for line in 'ExecStart=/usr/bin/zke serve --config /etc/zke/serve.conf' User=zke StateDirectory=zke \
            NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
    # As installed, with the one path that is not there yet taken from the scratch root.
    mkdir -p unit && sed "s|/usr/bin/zke|$scratch/$bin|" "$unit" >unit/zke-serve.service
    verified=$(systemd-analyze verify unit/zke-serve.service 2>&1); status=$?
    [ $status -eq 0 ] && [ -z "$verified" ] || fail "systemd-analyze verify ($status): $verified"
else
    echo "systemd-analyze is not installed: the unit is not verified"
fi

# Every option of zke serve has its line in the configuration, commented or not.
for name in $("$bin" serve --help | sed -n 's/^ *--\([a-z-]*\).*/\1/p'); do
    case $name in config|add-user|help) continue ;; esac
    grep -Eq "^#?$name = " "$conf" || fail "serve.conf has no line for $name"
done

# The server from the package's configuration, below the scratch folder instead of /var/lib/zke;
# the command line's --listen over the file's port.
sed "s|/var/lib/zke|$scratch/var|g" "$conf" >serve.conf
grep -q "^listen = 127.0.0.1:8080$" serve.conf || fail "serve.conf does not listen on 127.0.0.1:8080"
mkdir -p var
"$bin" serve --config serve.conf --listen 127.0.0.1:0 2>serve.err &
pid=$!
if port=$(listen_port serve.err); then
    [ "$(curl -sS "http://127.0.0.1:$port/healthz")" = ok ] || fail "/healthz of the packaged server"
    [ -f var/reports.db ] || fail "the server made no database at the configuration's path"
    [ -d var/symbols ] || fail "the server made no symbol store at the configuration's path"
else
    fail "the packaged server did not start: $(cat serve.err)"
fi
kill -TERM $pid 2>/dev/null; wait $pid || fail "the packaged server ended with $? on SIGTERM"

# Refusals to start that name the file's line; a password never in what is said.
printf 'db = sqlite:%s/x.db\n# retention\nkeep-days = soon\n' "$scratch" >bad-value.conf
printf 'db = sqlite:%s/x.db\nlisten-on = 127.0.0.1:1\n' "$scratch" >unknown.conf
printf 'db = postgresql://zke:hunter2hunter2@127.0.0.1:1/zke\n' >password.conf
printf 'db = postgresq://zke:hunter2hunter2@127.0.0.1:1/zke\n' >misspelt.conf
for k in "bad-value.conf|bad-value.conf:3: --keep-days needs a number" \
         "unknown.conf|unknown.conf:2: unknown option listen-on" \
         "missing.conf|missing.conf: the options file cannot be read"; do
    "$bin" serve --config "${k%%|*}" 2>refused.err && fail "zke serve started from ${k%%|*}"
    grep -qF "zke serve: ${k#*|}" refused.err || fail "${k%%|*}: $(cat refused.err)"
done
for k in password misspelt; do
    "$bin" serve --config $k.conf 2>refused.err && fail "zke serve started from $k.conf"
    grep -q hunter2 refused.err && fail "the database's password is in what zke serve said: $(cat refused.err)"
done

[ $failures -eq 0 ] && echo "the package, its unit and configuration, and the server it starts: all good"
exit $((failures != 0))
