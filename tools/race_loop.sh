#!/usr/bin/env bash
# Runs the tests that race a removal or a close against requests in flight
# many times over, each group in one program (--gtest_repeat), and prints
# for each how many rounds passed and whether one failed or hung (a hung
# test is ended by the tests' watchdog, which names it). Not a test: a
# soak whose figures are read by a person; its log is under build/race/.
#
#   bash tools/race_loop.sh [ROUNDS]      (default 200)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-200}
bash "$root/tools/build.sh" >/dev/null
source "$root/tools/wine-env.sh"
vk_wine_prefix
vk_wine_session_start
trap 'vk_wine_session_end || true' EXIT
out=$root/build/race
mkdir -p "$out"

# program, then the tests that race (a GoogleTest filter)
groups=(
  "vkdrv_protocol_test LifetimeTest.ASurpriseRemoval*:RecordTest.AReadDuringAnApplication*:LifetimeTest.ACloseRacing*:LifetimeTest.AHandleClosedDuringARemoval*"
  "bridge_tests BridgeTwoDevicesTest.HandlesWorkWhileARemovalIsUnderWay:BridgeTest.ASurpriseRemoved*"
  "vkdrv_frame_test LifecycleTest.*Remov*"
  "vkdrv_unit_test RemoveLockTest.*:FdoAdapterTest.*"
  "io_tests RemoveLockTest.*"
)

status=0
printf '%-22s %8s %8s %8s %10s  %s\n' program rounds passed failed "s/round" tests
for g in "${groups[@]}"; do
  program=${g%% *}
  filter=${g#* }
  log=$out/$program.log
  start=$(date +%s.%N)
  set +e
  wine "$root/build/x64/bin/$program.exe" --gtest_filter="$filter" --gtest_repeat="$rounds" \
    </dev/null >"$log" 2>&1
  code=$?
  set -e
  end=$(date +%s.%N)
  passed=$(grep -c '^\[  PASSED  \]' "$log" || true)
  failed=$(grep -c '^\[  FAILED  \] .*listed below' "$log" || true)
  per=$(awk -v a="$start" -v b="$end" -v n="$rounds" 'BEGIN { print (b - a) / n }')
  printf '%-22s %8d %8d %8d %10.3f  %s\n' "$program" "$rounds" "$passed" "$failed" "$per" "$filter"
  if grep -q '^\[  HUNG    \]' "$log"; then
    grep '^\[  HUNG    \]' "$log" | sed 's/^/    /'
    status=1
  elif [ "$code" -ne 0 ] || [ "$passed" -ne "$rounds" ]; then
    echo "    exit status $code: see $log"
    status=1
  fi
done
trap - EXIT
vk_wine_session_end || status=1
exit $status
