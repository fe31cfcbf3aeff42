#!/usr/bin/env bash
# The package's main job on the rig: builds everything, starts the emulated
# PC (vkmachine: the card with vkdrv, in real time) as a program of its own,
# runs the test ASIO host (vkplay, with the ASIO driver) as a separate
# process to play a test tone through the card and record it back, has a
# second program (the 32-bit vkprobe, as the panel would be) read the card's
# state meanwhile, prints what happened, writes the played and recorded audio
# as WAV files under build/run/, and shuts the machine down (its drivers'
# unload checks run then). The prefix gets the package's installation data
# for the run (vkinstall: the ASIO driver's registration, the endpoints'
# display names), taken away again at its end; the machine binds its
# drivers from the same data, and the WDM driver's endpoints are listed as a
# kernel-streaming client sees them (vkks).
#
#   bash tools/run.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-2}
bash "$root/tools/build.sh"
source "$root/tools/wine-env.sh"
vk_wine_prefix
vk_wine_session_start

bin64=$root/build/x64/bin
bin32=$root/build/x86/bin
out=$root/build/run
mkdir -p "$out"
rm -f "$out"/*.wav
export VKMACHINE_PIPE=vkmachine_run_$$
log=$out/vkmachine.log

uninstall() {
  wine "$bin64/vkinstall.exe" --remove >/dev/null 2>&1 || true
}
echo "== Installing the package into the prefix (vkinstall)"
trap 'uninstall; vk_wine_session_end || true' EXIT
wine "$bin64/vkinstall.exe" --asio-dll vkasio_rig.dll

wine "$bin64/vkmachine.exe" --clock real >"$log" 2>&1 &
machine=$!
stop_machine() {
  wine "$bin64/vkmachine.exe" --stop >/dev/null 2>&1 || true
  wait "$machine" 2>/dev/null
}
trap 'kill "$machine" 2>/dev/null || true; uninstall; vk_wine_session_end || true' EXIT

if ! wine "$bin64/vkmachine.exe" --wait 60; then
  echo "The emulated PC did not come up:"
  cat "$log"
  exit 1
fi
echo "== The emulated PC"
cat "$log"

echo "== The ASIO host (vkplay): $seconds s of tone out of outputs 1/2 and back into inputs 1/2"
status=0
(cd "$out" && wine "$bin64/vkplay.exe" --seconds "$seconds" --out vkplay) &
player=$!
sleep 1
echo "== A second program at the same time (vkprobe, 32-bit)"
probe=$bin32/vkprobe.exe
[ -e "$probe" ] || probe=$bin64/vkprobe.exe
wine "$probe" | sed 's/^/   /' || status=1
wait "$player" || status=1

echo "== The WDM endpoints as Windows programs see them (vkks list)"
wine "$bin64/vkks.exe" list | sed 's/^/   /' || status=1

echo "== Shutting the emulated PC down"
before=$(wc -l <"$log")
set +e
stop_machine
machine_status=$?
set -e
trap 'uninstall; vk_wine_session_end || true' EXIT
tail -n +"$((before + 1))" "$log"
[ "$machine_status" -eq 0 ] || { echo "vkmachine ended with $machine_status"; status=1; }

echo "== Audio written"
ls -l "$out"/*.wav 2>/dev/null | awk '{print "   " $NF " (" $5 " bytes)"}'
echo "== Not in this run yet: the control panel (vkpanel)"
uninstall
trap - EXIT
vk_wine_session_end || status=1
exit $status
