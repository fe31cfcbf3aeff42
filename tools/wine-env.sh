# Sourced by the scripts that run Windows programs: the Wine settings of a run
# and its prefix, made on first use (a fresh prefix takes about ten seconds).
VK_ROOT=${VK_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX=${VK_WINEPREFIX:-$VK_ROOT/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
export WINEARCH=win64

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
