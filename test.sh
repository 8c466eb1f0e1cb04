#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the formatting, builds the cross (Windows,
# run under Wine) and native (sanitizers, fuzz, peer checks) trees, runs clang-tidy over the
# native tree, both test suites, and the collector's tests in a ThreadSanitizer tree.
# A failing gate does not stop the others: the exit status says whether any failed.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc)

scripts/setup.sh
status=0
scripts/check-format.sh || status=1

# Warnings are errors here (and so in CI), never in a user's build.
cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/MinGW-i686.cmake")
cmake -S . -B build/win "${cross[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZKE_TOOLS=ON -DZKE_WERROR=ON >/dev/null
cmake --build build/win -j "$jobs"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DZKE_TOOLS=ON -DZKE_WERROR=ON >/dev/null
cmake --build build/native -j "$jobs"
scripts/run-clang-tidy.sh build/native || status=1
# The collector's threads under ThreadSanitizer: its tests and the zke serve they start.
cmake -S . -B build/native-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DZKE_SANITIZE=OFF -DZKE_TSAN=ON -DZKE_WERROR=ON >/dev/null
cmake --build build/native-tsan -j "$jobs" --target CollectTests CollectE2eTests zke
# Built only, never run: the cross tree optimised as a release is (GCC warns about more at -O3)
# and the native tree with g++, each with Ninja where it is installed, so both generators build.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build/win-release "${generator[@]}" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release -DZKE_TOOLS=ON -DZKE_WERROR=ON >/dev/null
cmake --build build/win-release -j "$jobs"
cmake -S . -B build/native-gcc "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DZKE_TOOLS=ON -DZKE_WERROR=ON >/dev/null
cmake --build build/native-gcc -j "$jobs"

export WINEPREFIX="$root/build/win/wineprefix"
cleanup() { WINEPREFIX="$root/build/win/wineprefix" wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

(cd build/native && ctest --output-on-failure -j "$jobs") || status=1
(cd build/native-tsan && ctest -R '^Collect(Tests|E2eTests)$' --output-on-failure -j "$jobs") || status=1
# The first Wine program makes the private prefix; after that a persistent server keeps starts cheap.
build/win/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 || true
(cd build/win && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

exit $status
