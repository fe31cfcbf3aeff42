# Sourced by the scripts that run Windows programs: the Wine settings of a run
# and its prefix, made on first use (a fresh prefix takes about ten seconds).
VK_ROOT=${VK_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX=${VK_WINEPREFIX:-$VK_ROOT/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
export WINEARCH=win64
# Wine keeps its server's folder under TMPDIR, and there the files behind
# every section that programs share (the card's buffers, the status block,
# the lanes to vkmachine). On a disk their pages are written back and may
# be dropped and read again, which stalls the thread that next touches
# them for milliseconds; in memory (a tmpfs) they stay, as a PC's memory
# does. A tmpfs that is full fails the programs outright, so one of less
# than a gigabyte free (a container's is often 64 MB) is not taken. Every
# Wine command of the prefix must see the same TMPDIR, or it looks for
# (and starts) a server of its own.
vk_shm_usable() {
  awk '$2 == "/dev/shm" && $3 == "tmpfs" && $4 !~ /noexec/ { found = 1 } END { exit !found }' /proc/mounts 2>/dev/null &&
    [ -w /dev/shm ] && [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')" -ge 1048576 ] 2>/dev/null
}
if [ -z "${VK_KEEP_TMPDIR:-}" ] && vk_shm_usable; then
  export TMPDIR=/dev/shm
fi

vk_wine_prefix() {
  [ -f "$WINEPREFIX/.vk-ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.vk-ready" ]; then
      rm -rf "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.vk-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}

# The processes of this prefix's Wine session (the server, Wine's own
# services, programs), one pid a line: Wine's binaries started with this
# WINEPREFIX (a script that merely has the variable is none of them).
vk_wine_processes() {
  local p
  for p in /proc/[0-9]*; do
    case $(readlink "$p/exe" 2>/dev/null) in
      */wine/*|*/wine|*/wine64|*/wineserver|*/wine-preloader|*/wine64-preloader) ;;
      *) continue ;;
    esac
    { tr '\0' '\n' <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; } 2>/dev/null && echo "${p#/proc/}"
  done
  return 0
}

# Starts the prefix's session: a persistent wineserver, then Wine's own
# services with no output of the caller's open, so that they do not hold a
# script's or a test's output open after it has ended.
vk_wine_session_start() {
  wineserver -p 2>/dev/null || true # already running: it stays
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# Ends the prefix's whole session: the server with everything it runs, then
# by their ids whatever outlived a server of the prefix (Wine's services do
# when their server was ended alone). Fails, naming them, if anything of the
# prefix is still running after that.
vk_wine_session_end() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  local left signal
  for signal in TERM KILL; do
    left=$(vk_wine_processes)
    [ -z "$left" ] && return 0
    echo "Ending $(echo $left | wc -w) Wine processes of $WINEPREFIX that outlived their server" >&2
    kill -s "$signal" $left 2>/dev/null || true
    sleep 1
  done
  left=$(vk_wine_processes)
  [ -z "$left" ] && return 0
  echo "Wine processes of $WINEPREFIX still running:" >&2
  for signal in $left; do echo "  $signal $(tr '\0' ' ' <"/proc/$signal/cmdline" 2>/dev/null)" >&2; done
  return 1
}
