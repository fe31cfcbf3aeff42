#!/usr/bin/env bash
# Builds the three trees: build/x64 (rig, rig drivers, vkasio, tests),
# build/x64k (the production kernel drivers) and build/x86 (vkpanel, 32-bit
# tests). Runs the setup step first when the toolchain is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 || ! command -v wine >/dev/null 2>&1 \
   || [ ! -d /usr/src/googletest ] || ! command -v Xvfb >/dev/null 2>&1; then
  bash "$root/tools/setup.sh"
fi
jobs=${VK_JOBS:-$(nproc)}
for t in x64:toolchain-x64 x64k:toolchain-x64-kernel x86:toolchain-i686; do
  dir=$root/build/${t%%:*}
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/${t#*:}.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_X64_BIN="$root/build/x64/bin" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" -- --no-print-directory
done
