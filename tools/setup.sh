#!/usr/bin/env bash
# Installs what the package needs from Debian's packages and the machine
# lacks, and selects the cross compilers' posix-thread flavour. It decides
# from the list below alone, with one dpkg-query call, so that it costs next
# to nothing when all is there: tools/build.sh (and so every command) runs
# it first. The README names the same list.
set -euo pipefail

packages=(
  # the cross compilers: gcc and g++ for x86_64 and i686, posix threads
  mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix
  # Wine: the wine command, the 64-bit part and the 32-bit part
  wine wine64 wine32:i386
  # a display of its own for the tests, and what looks at and drives windows
  xvfb xdotool imagemagick fonts-liberation
  # the GoogleTest sources (built with the cross compilers), CMake, and the
  # formatter whose configuration the sources follow
  googletest cmake clang-format
)

# The installed ones, named as the list names them (wine32:i386); a package
# that dpkg has never seen is left out of the answer (and makes the call fail).
# Once a foreign architecture is added, dpkg names some native packages with
# their architecture (clang-format:amd64): the list names them without it.
native=$(dpkg --print-architecture)
declare -A installed=()
while read -r name status; do
  [ "$status" = installed ] && installed[${name%:"$native"}]=1
done < <(dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
need=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || need+=("$p")
done

# Runs a command, showing what it printed only when it fails.
quietly() {
  local out
  if ! out=$("$@" 2>&1); then
    printf '%s\n' "$out" >&2
    echo "setup: '$*' failed" >&2
    return 1
  fi
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  quietly $SUDO apt-get update -qq
  quietly $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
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
