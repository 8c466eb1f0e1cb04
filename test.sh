#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the cross (Windows, run under Wine)
# and native (sanitizers, fuzz, peer checks) trees, and runs both test suites.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc)

scripts/setup.sh

cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/MinGW-i686.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZKE_TOOLS=ON >/dev/null
cmake --build build/win -j "$jobs"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZKE_TOOLS=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build build/native -j "$jobs"

status=0
export WINEPREFIX="$root/build/win/wineprefix"
cleanup() { WINEPREFIX="$root/build/win/wineprefix" wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

(cd build/native && ctest --output-on-failure -j "$jobs") || status=1
# The first Wine program makes the private prefix; after that a persistent server keeps starts cheap.
build/win/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 || true
(cd build/win && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

exit $status
