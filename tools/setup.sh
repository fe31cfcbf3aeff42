#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the package:
# the mingw-w64 cross compilers, Wine (64- and 32-bit), Xvfb and friends,
# GoogleTest sources and CMake. Safe to run again: it does nothing when all
# of it is already there.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
pkg_ok() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

for p in mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
         gcc-mingw-w64-x86-64-posix gcc-mingw-w64-i686-posix \
         wine wine64 wine32:i386 xvfb xdotool imagemagick fonts-liberation \
         googletest cmake; do
  pkg_ok "$p" || need+=("$p")
done

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
# The posix-thread flavour of the cross compilers: std::thread and friends.
for t in x86_64-w64-mingw32 i686-w64-mingw32; do
  for c in gcc g++; do
    if [ -e "/usr/bin/$t-$c-posix" ]; then
      $SUDO update-alternatives --set "$t-$c" "/usr/bin/$t-$c-posix" >/dev/null 2>&1 || true
    fi
  done
done
