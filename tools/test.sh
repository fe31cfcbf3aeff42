#!/usr/bin/env bash
# Builds everything, then runs every test of the three trees under Wine, in
# the run's own prefix with one persistent wineserver; at the end the
# prefix's whole Wine session is ended, and the run fails if anything of it
# is left running.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/build.sh"
source "$root/tools/wine-env.sh"
vk_wine_prefix
vk_wine_session_start
trap 'vk_wine_session_end || true' EXIT
status=0
for t in x64 x64k x86; do
  echo "== tests of build/$t"
  ctest --test-dir "$root/build/$t" --output-on-failure -j "${VK_TEST_JOBS:-$(nproc)}" "$@" || status=1
done
trap - EXIT
vk_wine_session_end || status=1
exit $status
