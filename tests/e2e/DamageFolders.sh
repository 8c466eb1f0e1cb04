#!/bin/sh
# DamageFolders.sh setup|cleanup <e2e folder>
# A folder nobody may write into, not even root (whom Wine runs as here, so that file modes
# alone would not stop it): the immutable attribute. It holds a copy of DamageHost and the
# DLL, whose log must then go to the fallback folder.
set -u
folder="$2/damage-readonly"
case "$1" in
setup)
    [ -d "$folder" ] && chattr -i "$folder" 2>/dev/null
    rm -rf "$folder"
    mkdir -p "$folder"
    cp "$2/DamageHost.exe" "$2/ZKExHand.dll" "$folder/"
    # Without the attribute (a file system or a user that cannot set it) the test says so.
    chattr +i "$folder" 2>/dev/null || true
    ;;
cleanup)
    chattr -i "$folder" 2>/dev/null
    rm -rf "$folder"
    ;;
esac
exit 0
