#!/usr/bin/env bash
# Installs what the machine lacks (tools/setup.sh), then builds the three
# trees: build/x64 (the rig, the rig builds of the drivers, vkasio, the
# programs and tests of the rig), build/x64k (the production kernel
# drivers) and build/x86 (the 32-bit programs and tests). VK_JOBS: parallel
# jobs (default: one per processor).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"
jobs=${VK_JOBS:-$(nproc)}
for t in x64:toolchain-x64 x64k:toolchain-x64-kernel x86:toolchain-i686; do
  name=${t%%:*}
  dir=$root/build/$name
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    args=()
    # The 32-bit tests drive the 64-bit machine program of the x64 tree, and
    # the main job's test of the x64 tree runs the 32-bit panel.
    [ "$name" = x86 ] && args+=(-DVK_X64_BIN="$root/build/x64/bin")
    [ "$name" = x64 ] && args+=(-DVK_X86_BIN="$root/build/x86/bin")
    cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/${t#*:}.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" -- --no-print-directory
done
