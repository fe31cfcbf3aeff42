#!/usr/bin/env bash
# The package's main job on the rig, as a user's PC runs it: builds
# everything, installs the package's installation data into the prefix
# (vkinstall: the ASIO driver's registration, the endpoints' display names;
# taken away again at the end), starts the emulated PC (vkmachine: the card
# with vkdrv, vkwdm on its child, in real time, a patch cable from outputs
# 3/4 back into inputs 3/4) as a program of its own, and then, each in a
# process of its own:
# - starts the panel (vkpanel, 32-bit) as at log-on, hidden with its icon
#   in the tray, on a display of the run's own (Xvfb) when there is none;
#   shows it with a second start and sets the digital loopback up from it
#   (vkpanelctl sends its menu's and buttons' commands);
# - lists the endpoints as Windows programs see them (vkksplay list);
# - the ASIO host (vkplay, which finds the driver in the registry's ASIO
#   list and creates it through COM) plays a 1 kHz tone out of outputs 1/2
#   and records it back through the digital loopback, while a Windows audio
#   program (vkksplay, kernel streaming) plays a 440 Hz tone through the
#   pair-2 endpoint and records pairs 1 and 2, and the 32-bit vkprobe reads
#   the card; screenshots of the panel (its meters moving) and of its
#   routing window; each recording is compared with what was played, block
#   by block;
# - changes the rate from the panel's rate menu, lists the endpoints again
#   under their new names, runs the ASIO host at the new rate, and plays and
#   records a new stream through the pair-1 endpoint at it;
# - draws played against recorded around each loopback's edge
#   (tools/plot_loopback.sh), ends the panel, and shuts the machine down
#   (its drivers' unload checks run then).
# The audio (WAV), the screenshots and the pictures (PNG) go to build/run/.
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
# The panel's windows need a display: one of the run's own when there is
# none.
if [ -z "${DISPLAY:-}" ]; then
  exec bash "$root/tools/with-xvfb.sh" bash "$root/tools/run.sh" "$@"
fi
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
rm -f "$out"/*.wav "$out"/*.png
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
# The Wine server writes a changed registry out at its next periodic save
# (every 30 s) and serves no program while it writes, tens of milliseconds
# that the live streams would lose; ending the session saves it now.
vk_wine_session_end
vk_wine_session_start

bash "$root/tools/realtime.sh" wine "$bin64/vkmachine.exe" --clock real --cable >"$log" 2>&1 &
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
echo "== The emulated PC (a patch cable runs from outputs 3/4 back into inputs 3/4)"
cat "$log"

status=0
fail() { status=${status/#0/1}; }
panel_log=$out/vkpanel.log
echo "== The control panel (vkpanel, 32-bit), started as at log-on: no window, its icon in the tray"
wine "$bin32/vkpanel_rig.exe" >"$panel_log" 2>&1 &
panel=$!
stop_panel() {
  wine "$bin64/vkpanelctl.exe" quit 20 || return 1
  wait "$panel"
}
if wine "$bin64/vkpanelctl.exe" wait 30; then
  echo "   the panel runs (its window hidden)"
else
  echo "   the panel did NOT start:"
  sed 's/^/   /' "$panel_log"
  fail
fi
# A screenshot of the display: the panel's window and, when shown, its
# routing window.
screenshot() { import -window root "$1" 2>/dev/null && echo "   screenshot: $1" || { echo "   no screenshot $1"; fail; }; }
echo "== The user opens the panel (a second start shows the running one's window) and sets the digital" \
  "loopback up from it: the digital output carries outputs 1/2, its input is looped back, inputs 1/2 record it"
wine "$bin32/vkpanel_rig.exe" Install || fail
wine "$bin64/vkpanelctl.exe" loopback || fail

echo "== The audio endpoints Windows programs see, at the card's rate (vkksplay list)"
wine "$bin64/vkksplay.exe" list || fail

first_rate=44100
second_rate=48000
ks_seconds=$(awk -v s="$seconds" 'BEGIN { h = s / 2; printf "%.1f", h < 0.5 ? 0.5 : h }')
echo "== The ASIO host (vkplay): $seconds s of a 1 kHz tone at $first_rate Hz out of outputs 1/2 and back into" \
  "inputs 1/2"
echo "   and meanwhile a Windows audio program (vkksplay): a 440 Hz tone through the pair-2 endpoint (outputs 3/4," \
  "back on inputs 3/4 through the cable), recording the pair-1 and pair-2 endpoints"
# The second programs start once vkplay says its stream runs.
probe=$bin32/vkprobe.exe
[ -e "$probe" ] || probe=$bin64/vkprobe.exe
wine "$probe" --after "$ready" >"$probe_log" 2>&1 &
prober=$!
(cd "$out" && wine "$bin64/vkksplay.exe" --after "$ready" --play 2 --record 1 --record 2 --seconds "$ks_seconds" \
  --out vkksplay >vkksplay.log 2>&1) &
ks=$!
(cd "$out" && bash "$root/tools/realtime.sh" wine "$bin64/vkplay.exe" --seconds "$seconds" --out vkplay \
  --rate "$first_rate" --ready "$ready" ${play_args[@]+"${play_args[@]}"} >vkplay.log 2>&1) &
player=$!
# Half-way through the tone, the user looks at the panel's meters, then at
# its routing window (the menu's CrossTAP).
sleep "$(awk -v s="$seconds" 'BEGIN { print s / 2 + 0.3 }')"
screenshot "$out/panel.png"
wine "$bin64/vkpanelctl.exe" crosstap || fail
sleep 0.5
screenshot "$out/routing.png"
wine "$bin64/vkpanelctl.exe" crosstap || fail
wait "$player" || status=$?
sed 's/^/   /' "$out/vkplay.log"
echo "== The Windows audio program (vkksplay), started when the ASIO stream had started"
wait "$ks" || fail
sed 's/^/   /' "$out/vkksplay.log"
echo "   what came back on inputs 3/4, block by block:"
(cd "$out" && wine "$bin64/vkplay.exe" --check vkksplay-played.wav vkksplay-pair2.wav --frames 256 \
  ${play_args[@]+"${play_args[@]}"} | tee vkksplay-check.log | sed 's/^/   /') || fail
echo "== A second program while the host streamed (vkprobe, 32-bit, started when the stream had started)"
wait "$prober" || fail
sed 's/^/   /' "$probe_log"

echo "== A rate change to $second_rate Hz from the panel's rate menu (while inputs 1/2 record the digital input," \
  "the card keeps to that input's rate: the user switches them to line first, and back once it has locked again)"
wine "$bin64/vkpanelctl.exe" input12 line || fail
wine "$bin64/vkpanelctl.exe" rate "$second_rate" || fail
wine "$bin64/vkpanelctl.exe" input12 digital || fail
sleep 0.5
wine "$bin64/vkprobe.exe" | grep "card: sample rate" | sed 's/^/   /' || fail
echo "== The endpoints again, registered under the new rate's names (vkksplay list)"
# The panel's write of its record returns once the endpoints are
# registered again; the list is asked for until it shows them (10 s at
# most).
khz=$((second_rate / 1000))
for _ in $(seq 50); do
  wine "$bin64/vkksplay.exe" list >"$out/endpoints.txt" 2>&1 || true
  [ "$(grep -c "_${khz} " "$out/endpoints.txt")" -eq 6 ] && break
  sleep 0.2
done
cat "$out/endpoints.txt"
[ "$(grep -c "_${khz} " "$out/endpoints.txt")" -eq 6 ] || { echo "   the endpoints did NOT follow the rate"; fail; }
echo "== The ASIO host at the new rate (vkplay, 1 s)"
(cd "$out" && bash "$root/tools/realtime.sh" wine "$bin64/vkplay.exe" --seconds 1 --out vkplay-$second_rate \
  --rate "$second_rate" ${play_args[@]+"${play_args[@]}"} | tee vkplay-$second_rate.log | sed 's/^/   /') || fail
echo "== A new stream at the new rate: a 440 Hz tone through the pair-1 endpoint, recorded back through the" \
  "digital loopback"
(cd "$out" && wine "$bin64/vkksplay.exe" --play 1 --record 1 --seconds 1 --out vkksplay-$second_rate |
  sed 's/^/   /') || fail
(cd "$out" && wine "$bin64/vkplay.exe" --check vkksplay-$second_rate-played.wav vkksplay-$second_rate-pair1.wav \
  --frames 256 ${play_args[@]+"${play_args[@]}"} | tee vkksplay-$second_rate-check.log | sed 's/^/   /') || fail

echo "== Pictures of played against recorded around the loopback's edge"
bash "$root/tools/plot_loopback.sh" "$out/vkplay-played.wav" "$out/vkplay-recorded.wav" "$out/asio-loopback.png" \
  "ASIO host: outputs 1/2 back into inputs 1/2 at $first_rate Hz" | sed 's/^/   /' || fail
bash "$root/tools/plot_loopback.sh" "$out/vkksplay-played.wav" "$out/vkksplay-pair2.wav" "$out/wdm-cable.png" \
  "Windows audio program: outputs 3/4 back into inputs 3/4 at $first_rate Hz" | sed 's/^/   /' || fail
bash "$root/tools/plot_loopback.sh" "$out/vkksplay-$second_rate-played.wav" "$out/vkksplay-$second_rate-pair1.wav" \
  "$out/wdm-loopback-$second_rate.png" "Windows audio program: outputs 1/2 back into inputs 1/2 at $second_rate Hz" |
  sed 's/^/   /' || fail

echo "== Ending the control panel"
if stop_panel; then echo "   the panel ended"; else echo "   the panel did NOT end"; fail; fi
sed 's/^/   /' "$panel_log"

echo "== Shutting the emulated PC down"
before=$(wc -l <"$log")
set +e
stop_machine
machine_status=$?
set -e
trap 'uninstall; vk_wine_session_end || true' EXIT
tail -n +"$((before + 1))" "$log"
[ "$machine_status" -eq 0 ] || { echo "vkmachine ended with $machine_status"; status=1; }

# One line a loopback for the summary: how late it came back and how
# much of it came back on time, from a comparison's printout.
came_back() {
  local trip blocks
  trip=$(sed -n 's/^round trip: \([0-9]* frames (\)\([^,]*\),.*/\1\2)/p' "$2" 2>/dev/null | head -n 1)
  blocks=$(sed -n 's/^blocks: \([0-9]*\) of .*: \(.*\)/\2 of \1 blocks/p' "$2" 2>/dev/null | head -n 1)
  printf '   %-58s %s\n' "$1" "${trip:-did not come back}${blocks:+; $blocks}"
}
echo "== Summary: what was played, what came back and how late (the round trip; a block is one buffer)"
came_back "ASIO host, 1 kHz, outputs 1/2 -> inputs 1/2, $first_rate Hz:" "$out/vkplay.log"
came_back "Windows audio program, 440 Hz, outputs 3/4 -> inputs 3/4:" "$out/vkksplay-check.log"
came_back "ASIO host at the new rate, $second_rate Hz:" "$out/vkplay-$second_rate.log"
came_back "Windows audio program, outputs 1/2 -> inputs 1/2, $second_rate Hz:" "$out/vkksplay-$second_rate-check.log"
stalls=$(sed -n 's/^asio: .*stalls: //p' "$out/vkplay.log" 2>/dev/null | head -n 1)
printf '   %-58s %s\n' "ASIO host's stalls (periods it missed):" "${stalls:-unknown}"
echo "   (The Windows audio program's figures count from its own streams' starts, which begin together.)"
echo "   Look at: build/run/asio-loopback.png (the delay marked), panel.png (meters), routing.png, and the WAV files."

echo "== Audio and pictures written"
ls -l "$out"/*.wav "$out"/*.png 2>/dev/null | awk '{print "   " $NF " (" $5 " bytes)"}'
uninstall
trap - EXIT
vk_wine_session_end || status=1
[ "$status" -eq 0 ] || echo "== The run FAILED (status $status)"
exit $status
