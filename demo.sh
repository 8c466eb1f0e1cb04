#!/usr/bin/env bash
# The demo: installs what is missing, builds ZKExHand.dll and a sample application that
# installs the handler and then faults, runs it under Wine, and prints the report it left.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

scripts/setup.sh
cmake -S . -B build/demo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/MinGW-i686.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZKE_TESTS=OFF >/dev/null
# The whole tree, not only the sample: `cmake --install build/demo` then installs what it names.
cmake --build build/demo -j "$(nproc)" >/dev/null

log="$root/build/demo/demo/DemoApp.ZKE"
rm -f "$log"
set +e
build/demo/wine-run.sh "$root/build/demo/demo/DemoApp.exe"
status=$?
set -e
WINEPREFIX="$root/build/demo/wineprefix" wineserver -k >/dev/null 2>&1 || true

echo "DemoApp ended with exit status $status (255 is the crash reporter's 0xFFFFFFFF)."
if [ ! -f "$log" ]; then
    echo "No report was written to $log" >&2
    exit 1
fi
echo "The report is in $log (C:\\...\\demo\\DemoApp.ZKE for the application):"
tr -d '\r' < "$log"
