#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it the ways an application would:
# a MinGW consumer through find_package and the MinGW import library, and an MSVC-style
# consumer linked by lld-link against ZKExHand.lib. Both run under Wine.
#   CheckInstall.sh <build dir> <source dir> <wine runner>
set -euo pipefail
build=$1 source=$2 wine_run=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/ZKExHand.dll bin/zke.exe include/ZKExHand.h lib/libZKExHand.dll.a lib/ZKExHand.lib \
         lib/cmake/ZKExHand/ZKExHandConfig.cmake lib/cmake/ZKExHand/ZKExHandConfigVersion.cmake; do
    [ -f "$work/prefix/$f" ] || { echo "missing from the installed tree: $f"; exit 1; }
done

# The zke.exe shipped to customers carries no debug information, asked for or not (the build's
# own keeps it where the build type gives it).
[ -f "$build/src/zke/zke.exe" ] || { echo "no zke.exe in $build/src/zke"; exit 1; }
if i686-w64-mingw32-objdump -h "$build/src/zke/zke.exe" | grep -q '\.debug_' &&
   i686-w64-mingw32-objdump -h "$work/prefix/bin/zke.exe" | grep -q '\.debug_'; then
    echo "the installed zke.exe keeps its .debug sections"
    exit 1
fi

# The DLL needs no MinGW run-time DLL.
imports=$(i686-w64-mingw32-objdump -p "$work/prefix/bin/ZKExHand.dll" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')
for dll in $imports; do
    case "$dll" in
        libgcc*|libstdc++*|libwinpthread*) echo "ZKExHand.dll imports $dll"; exit 1 ;;
    esac
done

# Module name and ordinals, read by an independent PE reader (Debian's pefile).
exports=$(/usr/bin/python3 -c '
import sys, pefile
pe = pefile.PE(sys.argv[1])
d = pe.DIRECTORY_ENTRY_EXPORT
print(d.name.decode(), " ".join("%d=%s" % (e.ordinal, e.name.decode()) for e in sorted(d.symbols, key=lambda e: e.ordinal)))
' "$work/prefix/bin/ZKExHand.dll")
expected="ZKExHand.dll 1=DeleteExceptionHandler 2=NewExceptionHandler 3=SetCrashAnnotation 4=AddCrashBreadcrumb 5=AttachCrashFile 6=WatchForHangs 7=HangHeartbeat"
[ "$exports" = "$expected" ] || { echo "exports: $exports"; exit 1; }

cmake -S "$source/tests/install/consumer" -B "$work/consumer" \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/MinGW-i686.cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
cp "$work/prefix/bin/ZKExHand.dll" "$work/consumer/"
set +e
"$wine_run" "$work/consumer/Consumer.exe"; status=$?
set -e
[ "$status" -eq 42 ] || { echo "MinGW consumer exited with $status, expected 42"; exit 1; }
set +e
"$wine_run" "$work/consumer/ConsumerCxx.exe"; status=$?
set -e
[ "$status" -eq 44 ] || { echo "MinGW C++ consumer exited with $status, expected 44"; exit 1; }

# The MSVC-style import library names the undecorated exports, with one underscore on the symbols.
symbols=$(llvm-nm "$work/prefix/lib/ZKExHand.lib" 2>/dev/null)
for s in __imp__NewExceptionHandler __imp__DeleteExceptionHandler __imp__SetCrashAnnotation \
         __imp__AddCrashBreadcrumb __imp__AttachCrashFile __imp__WatchForHangs __imp__HangHeartbeat; do
    grep -q " $s\$" <<<"$symbols" || { echo "ZKExHand.lib lacks $s"; exit 1; }
done
mkdir -p "$work/msvc"
clang --target=i686-pc-windows-msvc -ffreestanding -fno-stack-protector -I "$work/prefix/include" \
    -c "$source/tests/install/MsvcConsumer.c" -o "$work/msvc/MsvcConsumer.obj"
lld-link /nologo /entry:start /subsystem:console /nodefaultlib /out:"$work/msvc/MsvcConsumer.exe" \
    "$work/msvc/MsvcConsumer.obj" "$work/prefix/lib/ZKExHand.lib"
cp "$work/prefix/bin/ZKExHand.dll" "$work/msvc/"
set +e
"$wine_run" "$work/msvc/MsvcConsumer.exe"; status=$?
set -e
[ "$status" -eq 43 ] || { echo "MSVC-style consumer exited with $status, expected 43"; exit 1; }
# The desk tool runs from the installed tree on its own (no run-time DLL beside it).
set +e
usage=$("$wine_run" "$work/prefix/bin/zke.exe" 2>&1); status=$?
set -e
[ "$status" -eq 1 ] && grep -q "usage: zke list" <<<"$usage" || { echo "installed zke.exe: status $status, $usage"; exit 1; }
echo "installed tree, MinGW consumer, MSVC-style consumer and zke.exe: all good"
