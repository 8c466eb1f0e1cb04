#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine; a no-op when all is there.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang lld llvm clang-format clang-tidy
    g++-mingw-w64-i686-posix g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 mingw-w64-i686-dev
    wine wine32:i386
    googletest libgtest-dev libbenchmark-dev
    libzydis-dev libcapstone-dev python3-pefile
    openssl dpkg-dev file
    libcurl4-openssl-dev nlohmann-json3-dev python3 chromium
    libcpp-httplib-dev libsqlite3-dev libpq-dev postgresql libssl-dev zlib1g-dev
    libz-mingw-w64-dev
    locales xvfb
)

# The peer comparison fetches a package with npm pack; a Node.js installed from elsewhere
# brings its own npm, which Debian's package would conflict with.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -ne 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${sudo_cmd[@]}" dpkg --add-architecture i386
    fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        >/dev/null
fi

# The double-byte path tests run Wine under a Japanese locale (ANSI code page 932).
if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf8$'; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" sed -i 's/^# *\(ja_JP.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    "${sudo_cmd[@]}" locale-gen >/dev/null
fi
