#!/usr/bin/env bash
# Runs a command with a display of its own: starts Xvfb on a free display
# number, exports DISPLAY, runs the command and ends that Xvfb by its
# process id. Xvfb picks the number itself (-displayfd) and takes it under
# its lock, so that runs started at the same moment, from this tree or
# another, never share a display. Usage: tools/with-xvfb.sh COMMAND [ARGS...]
set -uo pipefail
number=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$number"' EXIT
n=""
for _ in $(seq 200); do
  n=$(head -n 1 "$number" 2>/dev/null)
  [ -n "$n" ] && [ -e "/tmp/.X11-unix/X$n" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -n "$n" ] || { echo "with-xvfb: Xvfb named no display" >&2; exit 1; }
export DISPLAY=":$n"
"$@"
