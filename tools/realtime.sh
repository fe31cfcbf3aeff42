#!/usr/bin/env bash
# Runs a command (a Windows program under Wine, and the programs it starts)
# with the real-time scheduling that this machine allows, for the live runs
# whose threads must wake when a buffer period ends.
#
# Wine 8 keeps a thread's Windows priority to itself: time-critical threads
# and the multimedia scheduler's "Pro Audio" class run as ordinary Linux
# threads (measured: SCHED_OTHER, nice 0; AvSetMmThreadCharacteristics
# answers a dummy handle). So the priority is given here, from outside:
# when the machine allows SCHED_FIFO (root, CAP_SYS_NICE or an RLIMIT_RTPRIO
# above 0), the command runs at SCHED_FIFO VK_RT_PRIORITY (default 10), and
# so does the prefix's Wine server while it runs (every wait, event and pipe
# of Wine goes through it); threads inherit it, so the emulated PC's clock,
# interrupt and DPC thread and the ASIO driver's streaming thread get it too.
# Otherwise the command runs as it is. Either way one line on the error
# stream says which.
#
#   bash tools/realtime.sh COMMAND [ARGUMENTS]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
priority=${VK_RT_PRIORITY:-10}
if ! chrt -f "$priority" true 2>/dev/null; then
  echo "realtime: SCHED_FIFO is not allowed here; running at the normal priority" >&2
  exec "$@"
fi
server=
for p in $(vk_wine_processes); do
  case $(readlink "/proc/$p/exe" 2>/dev/null) in */wineserver*) server=$p ;; esac
done
if [ -n "$server" ]; then
  chrt -a -f -p "$priority" "$server" >/dev/null 2>&1 || server=
fi
echo "realtime: SCHED_FIFO $priority for this run${server:+ and the Wine server}" >&2
# On a virtual machine the host may run something else on its processors
# (the "steal" of /proc/stat): no priority here helps against that, so the
# run says how much of the machine's processor time the host took.
processor_times() {
  awk '$1 == "cpu" { for (i = 2; i <= 9; i++) total += $i; steal = $9 } $1 ~ /^cpu[0-9]/ { n++ }
       END { if (n) print total, steal, n }' /proc/stat 2>/dev/null
}
before=$(processor_times)
chrt -f "$priority" "$@"
status=$?
[ -n "$server" ] && chrt -a -o -p 0 "$server" >/dev/null 2>&1
after=$(processor_times)
if [ -n "$before" ] && [ -n "$after" ]; then
  echo "$before $after" | awk '{ total = $4 - $1; if (total > 0 && $5 - $2 > 0)
    printf "realtime: the host of this virtual machine kept %.2f of its %d processors from it meanwhile (steal)\n",
      $3 * ($5 - $2) / total, $3 }' >&2
fi
exit $status
