#!/usr/bin/env bash
# The package's main job on the rig: builds everything, starts the emulated
# PC (vkmachine: the card with vkdrv, in real time) as a program of its own,
# runs the test ASIO host (vkplay, with the ASIO driver) as a separate
# process to play a test tone through the card and record it back, has a
# second program (the 32-bit vkprobe, as the panel would be) read the card's
# state once the stream has started, prints what happened (the recording
# compared with what was played, block by block), writes the played and
# recorded audio as WAV files under build/run/, and shuts the machine down
# (its drivers' unload checks run then). The prefix gets the package's
# installation data for the run (vkinstall: the ASIO driver's registration,
# the endpoints' display names), taken away again at its end; the machine
# binds its drivers from the same data, and the WDM driver's endpoints are
# listed as a kernel-streaming client sees them (vkks).
#
#   bash tools/run.sh [SECONDS] [--frames N] [--allow-loss]
#
# --frames N: the buffer size (the card's own otherwise); --allow-loss: a
# run that lost or delayed blocks still ends with status 0 (on a loaded
# machine), though it says so. The build's output goes to build/run/build.log
# and is shown only when the build fails. The machine and the host run with
# the real-time scheduling the machine allows (tools/realtime.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=2
play_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --frames) play_args+=(--frames "$2"); shift 2 ;;
    --allow-loss) play_args+=(--allow-loss); shift ;;
    [0-9]*) seconds=$1; shift ;;
    *) echo "usage: bash tools/run.sh [SECONDS] [--frames N] [--allow-loss]" >&2; exit 2 ;;
  esac
done

out=$root/build/run
mkdir -p "$out"
build_log=$out/build.log
if [ ! -x "$root/build/x64/bin/vkplay.exe" ]; then
  echo "== Building the package first (setup and a first build: about 2 minutes on 15 processors, more on" \
    "fewer; log: build/run/build.log)"
else
  echo "== Bringing the build up to date (log: build/run/build.log)"
fi
started=$(date +%s)
if ! bash "$root/tools/build.sh" >"$build_log" 2>&1; then
  echo "The build failed; its log (build/run/build.log) ends:"
  tail -n 60 "$build_log"
  exit 1
fi
echo "   built in $(($(date +%s) - started)) s"

source "$root/tools/wine-env.sh"
vk_wine_prefix
vk_wine_session_start

bin64=$root/build/x64/bin
bin32=$root/build/x86/bin
rm -f "$out"/*.wav
export VKMACHINE_PIPE=vkmachine_run_$$
log=$out/vkmachine.log
probe_log=$out/vkprobe.log
ready=vkplay_run_ready_$$

uninstall() {
  wine "$bin64/vkinstall.exe" --remove >/dev/null 2>&1 || true
}
echo "== Installing the package into the prefix (vkinstall)"
trap 'uninstall; vk_wine_session_end || true' EXIT
wine "$bin64/vkinstall.exe" --asio-dll vkasio_rig.dll

bash "$root/tools/realtime.sh" wine "$bin64/vkmachine.exe" --clock real >"$log" 2>&1 &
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
# The second program reads the card once vkplay says its stream runs.
probe=$bin32/vkprobe.exe
[ -e "$probe" ] || probe=$bin64/vkprobe.exe
wine "$probe" --after "$ready" >"$probe_log" 2>&1 &
prober=$!
(cd "$out" && bash "$root/tools/realtime.sh" wine "$bin64/vkplay.exe" --seconds "$seconds" --out vkplay \
  --ready "$ready" ${play_args[@]+"${play_args[@]}"}) || status=$?
echo "== A second program while the host streamed (vkprobe, 32-bit, started when the stream had started)"
wait "$prober" || status=${status/#0/1}
sed 's/^/   /' "$probe_log"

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
[ "$status" -eq 0 ] || echo "== The run FAILED (status $status)"
exit $status
