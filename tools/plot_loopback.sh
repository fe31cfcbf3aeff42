#!/usr/bin/env bash
# Draws what was played against what came back around the loopback's edge,
# from two WAV files of the main job (32-bit PCM, as vkplay and vkksplay
# write them): the first channel of each, one above the other, on a common
# time axis from a little before the played tone starts to a little after
# it came back, with the start of each marked and the delay between them
# (the round trip, found here as the first sound of each file) written on
# the picture. Prints the delay it found.
#
#   bash tools/plot_loopback.sh PLAYED.wav RECORDED.wav OUT.png [TITLE]
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: bash tools/plot_loopback.sh PLAYED.wav RECORDED.wav OUT.png [TITLE]" >&2; exit 2; }
played=$1
recorded=$2
png=$3
title=${4:-Played and recorded}

field() { od -An -t "u$2" -j "$1" -N "$2" "$3" | tr -d ' '; }
channels=$(field 22 2 "$played")
rate=$(field 24 4 "$played")
[ "$(field 24 4 "$recorded")" = "$rate" ] || { echo "plot: the two files have different rates" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The first channel, one sample a line (the data follows a 44-byte header).
first_channel() { od -An -v -t d4 -j 44 -w$((4 * $2)) "$1" | awk '{ print $1 }'; }
first_channel "$played" "$channels" >"$work/played"
first_channel "$recorded" "$(field 22 2 "$recorded")" >"$work/recorded"

width=1000
height=560
font=/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf
[ -e "$font" ] || font=
awk -v rate="$rate" -v width="$width" -v height="$height" -v title="$title" -v out="$work/draw" '
  FNR == NR { p[n_p++] = $1; if (p_start == "" && $1 != 0) p_start = n_p - 1; next }
  { r[n_r++] = $1; if (r_start == "" && $1 != 0) r_start = n_r - 1 }
  END {
    if (p_start == "" || r_start == "") { print "plot: nothing sounds in one of the files" > "/dev/stderr"; exit 1 }
    delay = r_start - p_start
    # The window: from before the tone starts to after it came back.
    span = delay > 0 ? delay : 0
    if (span < rate / 500) span = rate / 500
    from = p_start - int(span / 2); if (from < 0) from = 0
    to = r_start + span
    left = 60; right = width - 20; top = 60; lane = (height - top - 60) / 2
    scale = (right - left) / (to - from)
    # At most two points a pixel.
    step = int((to - from) / (2 * (right - left))); if (step < 1) step = 1
    printf "fill none stroke-width 1\n" > out
    for (k = 0; k < 2; k++) {
      mid = top + lane * k + lane / 2
      printf "stroke #bbbbbb line %d,%d %d,%d\n", left, mid, right, mid > out
      printf "stroke #888888 rectangle %d,%d %d,%d\n", left, top + lane * k + 4, right, top + lane * (k + 1) - 4 > out
      line = ""
      for (i = from; i <= to; i += step) {
        v = k == 0 ? (i in p ? p[i] : 0) : (i in r ? r[i] : 0)
        x = left + (i - from) * scale
        y = mid - v / 2147483648 * (lane / 2 - 8)
        line = line sprintf(" %.1f,%.1f", x, y)
      }
      printf "stroke %s polyline%s\n", k == 0 ? "#1f5fbf" : "#c0392b", line > out
    }
    xp = left + (p_start - from) * scale; xr = left + (r_start - from) * scale
    printf "stroke #1f5fbf line %.1f,%d %.1f,%d\n", xp, top, xp, top + 2 * lane > out
    printf "stroke #c0392b line %.1f,%d %.1f,%d\n", xr, top, xr, top + 2 * lane > out
    printf "stroke #000000 line %.1f,%d %.1f,%d\n", xp, top + 2 * lane + 14, xr, top + 2 * lane + 14 > out
    printf "stroke none fill #000000\n" > out
    ms = delay * 1000 / rate
    printf "text %d,30 \"%s\"\n", left, title > out
    printf "text %d,%d \"played (first channel)\"\n", left + 6, top + 20 > out
    printf "text %d,%d \"recorded (first channel)\"\n", left + 6, top + lane + 20 > out
    printf "text %.1f,%d \"round trip: %d frames = %.2f ms at %d Hz\"\n", xp + 4, top + 2 * lane + 34, delay, ms, rate > out
    printf "text %d,%d \"frame %d\"\n", left, height - 8, from > out
    printf "text %d,%d \"frame %d\"\n", right - 90, height - 8, to > out
    printf "%d %.2f\n", delay, ms
  }' "$work/played" "$work/recorded" >"$work/delay"

# (The draw commands go on the command line: the security policy of
# Debian's ImageMagick refuses to read them from a file.)
convert -size "${width}x${height}" xc:white ${font:+-font "$font"} -pointsize 16 -draw "$(cat "$work/draw")" "$png"
read -r frames ms <"$work/delay"
echo "plot: $png (round trip $frames frames = $ms ms at $rate Hz)"
