#!/usr/bin/env bash
# The build (tools/build.sh, which the README's commands run first) on
# machines that lack one of the setup's packages, in each state in which
# dpkg may report it, with dpkg, apt-get, sudo and cmake faked on PATH: it
# installs that package and nothing else, and nothing when all is there.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# dpkg-query -W -f=FORMAT NAME...: every package is installed except
# FAKE_MISSING, which is in the state FAKE_STATE ("unknown": dpkg has never
# seen it, so it is left out of the answer and the call fails). As the real
# one does once i386 is added, it names clang-format with its architecture.
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
format=""
names=()
for a in "$@"; do
  case $a in
    -W) ;;
    -f=*) format=${a#-f=} ;;
    -*) echo "fake dpkg-query: option $a not faked" >&2; exit 2 ;;
    *) names+=("$a") ;;
  esac
done
status=0
for n in "${names[@]}"; do
  state=installed
  [ "$n" = "$FAKE_MISSING" ] && state=$FAKE_STATE
  if [ "$state" = unknown ]; then
    echo "dpkg-query: no packages found matching $n" >&2
    status=1
    continue
  fi
  want=install
  [ "$state" = config-files ] && want=deinstall
  shown=$n
  [ "$n" = clang-format ] && shown=clang-format:amd64
  line=${format//'${binary:Package}'/$shown}
  line=${line//'${Package}'/${n%%:*}}
  line=${line//'${db:Status-Status}'/$state}
  line=${line//'${Status}'/"$want ok $state"}
  case $line in *'${'*) echo "fake dpkg-query: field not faked in $format" >&2; exit 2 ;; esac
  printf '%b' "$line"
done
exit $status
FAKE
cat >"$work/bin/dpkg" <<'FAKE'
#!/usr/bin/env bash
case $1 in
  --print-foreign-architectures) [ -n "${FAKE_NO_I386:-}" ] || echo i386 ;;
  --print-architecture) echo amd64 ;;
  *) echo "dpkg $*" >>"$FAKE_LOG" ;;
esac
FAKE
for c in apt-get update-alternatives; do
  printf '#!/usr/bin/env bash\necho "%s $*" >>"$FAKE_LOG"\n' "$c" >"$work/bin/$c"
done
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/usr/bin/env bash\n' >"$work/bin/cmake"
chmod +x "$work/bin/"*

# missing package | its state | i386 not yet added | what setup must run
cases=(
  "||no|"
  "xdotool|not-installed|no|apt-get install xdotool"
  "fonts-liberation|config-files|no|apt-get install fonts-liberation"
  "cmake|half-configured|no|apt-get install cmake"
  "googletest|unknown|no|apt-get install googletest"
  "wine32:i386|unknown|yes|dpkg --add-architecture i386;apt-get install wine32:i386"
  "g++-mingw-w64-i686-posix|not-installed|no|apt-get install g++-mingw-w64-i686-posix"
  "clang-format|not-installed|no|apt-get install clang-format"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r missing state no_i386 expected <<<"$c"
  : >"$work/log"
  out=$(PATH="$work/bin:$PATH" FAKE_LOG="$work/log" FAKE_MISSING="$missing" FAKE_STATE="$state" \
        FAKE_NO_I386=$([ "$no_i386" = yes ] && echo 1) bash "$root/tools/build.sh" 2>&1)
  rc=$?
  # What it ran, options left out, update-alternatives apart (it depends on
  # this machine's compilers).
  ran=$(grep -v '^update-alternatives ' "$work/log" | grep -v '^apt-get update' |
        sed -E '/^apt-get / s/ -[^ ]+//g' | paste -sd ';' -)
  if [ $rc -ne 0 ] || [ "$ran" != "$expected" ]; then
    echo "FAIL ${missing:-nothing} missing (${state:-}): exit $rc, ran '${ran}', expected '${expected}'"
    [ -n "$out" ] && echo "$out" | sed 's/^/  /'
    failed=1
  fi
  if [ -n "$expected" ] && ! grep -q '^apt-get update' "$work/log"; then
    echo "FAIL ${missing} missing: the package lists were not updated before the install"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "the build installs what is missing: ${#cases[@]} cases passed"
exit $failed
