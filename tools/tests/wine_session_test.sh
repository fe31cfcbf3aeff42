#!/usr/bin/env bash
# The scripts' Wine session in a prefix of its own: while a program runs,
# the session's processes are seen; after vk_wine_session_end nothing of the
# prefix runs any more, the program included, even when Wine's services
# outlived a server that was ended by its id alone (as they do).
#
#   wine_session_test.sh PROGRAM.exe [ARGS...]   a Windows program that runs until ended
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
export VK_WINEPREFIX=$work/prefix
source "$here/../wine-env.sh"
cleanup() { vk_wine_session_end >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

vk_wine_prefix
vk_wine_session_start
wine "$@" </dev/null >"$work/program.log" 2>&1 &
program=$!
for i in $(seq 100); do
  [ "$(vk_wine_processes | wc -l)" -ge 3 ] && break
  sleep 0.1
done
[ "$(vk_wine_processes | wc -l)" -ge 3 ] || fail "the session's server, services and program were not seen"

# A server ended by its id leaves Wine's services running on their own.
for p in $(vk_wine_processes); do
  tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q wineserver && kill "$p" 2>/dev/null
done
sleep 1
[ -n "$(vk_wine_processes)" ] || fail "nothing outlived the server: the case is not shown"
vk_wine_session_end || fail "vk_wine_session_end reported processes left"
left=$(vk_wine_processes)
[ -z "$left" ] || fail "left running: $left"
kill -0 "$program" 2>/dev/null && fail "the program still runs"
wait "$program" 2>/dev/null || true
echo "1 passed, 0 failed"
