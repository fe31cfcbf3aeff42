#!/usr/bin/env bash
# Builds everything, then runs every test of the three trees under Wine, in
# one prefix with one persistent wineserver that is ended by its own id.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/build.sh"
source "$root/tools/wine-env.sh"
vk_wine_prefix
wineserver -f -p &
server=$!
# Start Wine's own services now, with no pipe of ours open, so that they do
# not hold a test's output open after the test has ended.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
status=0
for t in x64 x64k x86; do
  echo "== tests of build/$t"
  ctest --test-dir "$root/build/$t" --output-on-failure -j "${VK_TEST_JOBS:-$(nproc)}" "$@" || status=1
done
exit $status
