#!/bin/sh
# Fetches one DLL out of a pinned npm package for the peer comparison: the tarball comes from
# the registry with npm pack, its sha512 must equal the integrity pinned here (the registry's
# own metadata for that version), and only then is the DLL taken out. The DLL is only read,
# never run. A DLL already in place with its tarball's integrity checked is kept.
#
# Usage: fetch-npm-dll.sh package@version sha512-integrity path/in/package.dll out-dir
set -eu
spec=$1 integrity=$2 member=$3 out=$4
mkdir -p "$out"
dll="$out/$(basename "$member")"
stamp="$dll.integrity"
if [ -f "$dll" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$integrity" ]; then exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$spec" >/dev/null)
tarball=$(ls "$work"/*.tgz)
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
    echo "fetch-npm-dll: $spec has integrity $actual, pinned $integrity" >&2
    exit 1
fi
tar -xzf "$tarball" -C "$work" "package/$member"
mv "$work/package/$member" "$dll"
echo "$integrity" >"$stamp"
