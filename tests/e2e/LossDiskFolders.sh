#!/bin/sh
# LossDiskFolders.sh setup|cleanup <e2e folder> [stand-in manager library]
# A small file system of its own (a tmpfs) for the log's folder, so that a test can fill it:
# it holds a copy of DamageHost and the DLL (and the stand-in manager library, which records
# the event). Where mounting is not allowed the folder is an ordinary one and the test says so.
set -u
folder="$2/loss-disk"
case "$1" in
setup)
    mountpoint -q "$folder" && umount "$folder"
    rm -rf "$folder"
    mkdir -p "$folder"
    mount -t tmpfs -o size=4m tmpfs "$folder" 2>/dev/null ||
        echo "LossDiskFolders: a tmpfs cannot be mounted here; the full-disk cases will be skipped"
    cp "$2/DamageHost.exe" "$2/ZKExHand.dll" "$folder/"
    [ $# -ge 3 ] && cp "$3" "$folder/ZKPM.DLL"
    ;;
cleanup)
    mountpoint -q "$folder" && umount "$folder"
    rm -rf "$folder"
    ;;
esac
exit 0
