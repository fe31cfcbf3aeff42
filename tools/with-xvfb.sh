#!/usr/bin/env bash
# Runs a command with a display of its own: starts Xvfb on the first free
# display number, exports DISPLAY, runs the command and ends that Xvfb by its
# process id. Usage: tools/with-xvfb.sh COMMAND [ARGS...]
set -uo pipefail
n=${VK_XVFB_FIRST:-90}
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null' EXIT
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$n" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-xvfb: Xvfb :$n did not start" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$n"
"$@"
