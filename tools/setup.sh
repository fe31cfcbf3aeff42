#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the package:
# the mingw-w64 cross compilers, Wine (64- and 32-bit), Xvfb and friends,
# GoogleTest sources and CMake. Safe to run again: it installs nothing when
# all of it is already there.
set -euo pipefail

need=()
pkg_ok() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

for p in mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
         gcc-mingw-w64-x86-64-posix gcc-mingw-w64-i686-posix \
         wine wine64 wine32:i386 xvfb xdotool imagemagick fonts-liberation \
         googletest cmake; do
  pkg_ok "$p" || need+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The posix-thread flavour of the cross compilers (std::thread and friends),
# also where the packages came with the other flavour selected.
for t in x86_64-w64-mingw32 i686-w64-mingw32; do
  for c in gcc g++; do
    if [ -e "/usr/bin/$t-$c-posix" ] && [ "$(readlink -f "/usr/bin/$t-$c")" != "/usr/bin/$t-$c-posix" ]; then
      $SUDO update-alternatives --set "$t-$c" "/usr/bin/$t-$c-posix" >/dev/null
    fi
  done
done
