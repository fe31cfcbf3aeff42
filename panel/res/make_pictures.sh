#!/usr/bin/env bash
# Draws the panel's pictures into OUTDIR as 24-bit Windows bitmaps (and the
# program's icon), for the resource script vkpanel.rc. Every picture is
# drawn here from ImageMagick's vector primitives and text; only the names
# and sizes are fixed by the program. Usage: make_pictures.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

FONT=Liberation-Sans-Bold
FONT_PLAIN=Liberation-Sans
SURFACE='#1c1e22'     # the brushed panel
GROUP='#26292e'       # a group's plate
EDGE='#3a3e45'        # a plate's rim
LABEL='#c8ccd2'       # captions printed on the surface
DIM='#7d828a'         # secondary captions and scale marks
FACE='#33373d'        # a switch's face
FACE_ON='#3d424a'
TEXT_OFF='#9aa0a8'
TEXT_ON='#f2f4f6'

bmp() { convert "$1" -alpha off -type TrueColor "BMP3:$out/$2.bmp"; }

# A brushed dark surface of W x H.
brushed() {
  convert -size "$1x$2" xc:gray50 -seed "$3" -attenuate 0.6 +noise Gaussian -motion-blur 0x30+0 \
    -colorspace gray -level 35%,65% -fill "$SURFACE" -colorize 84% -colorspace sRGB "$4"
}

# A switch W x H with a caption and an LED of colour LED (on) or unlit.
switch_face() { # name w h caption led on
  local name=$1 w=$2 h=$3 caption=$4 led=$5 on=$6
  local face=$FACE text=$TEXT_OFF ledc='#2a2c2f' glow=none
  if [ "$on" = 1 ]; then face=$FACE_ON text=$TEXT_ON ledc=$led glow=$led; fi
  local ly=$((h / 2)) lx=6
  local pts=8
  [ "$h" -gt 20 ] && { ly=8; lx=$((w / 2)); pts=8; }
  convert -size "${w}x${h}" xc:"$SURFACE" \
    -fill "$face" -stroke '#0c0d0f' -strokewidth 1 -draw "roundrectangle 0,0 $((w - 1)),$((h - 1)) 3,3" \
    -stroke none -fill '#4a4f57' -draw "line 2,1 $((w - 3)),1" \
    -fill "$ledc" -stroke '#101113' -draw "circle $lx,$ly $((lx + 2)),$ly" \
    -stroke none "$work/$name.png"
  if [ "$glow" != none ]; then
    convert "$work/$name.png" -fill '#ffffffb0' -draw "point $((lx - 1)),$((ly - 1))" "$work/$name.png"
  fi
  if [ "$h" -gt 20 ]; then
    convert "$work/$name.png" -font "$FONT" -pointsize "$pts" -fill "$text" -gravity south \
      -annotate +0+3 "$caption" "$work/$name.png"
  else
    convert "$work/$name.png" -font "$FONT" -pointsize "$pts" -fill "$text" -gravity west \
      -annotate +12+0 "$caption" "$work/$name.png"
  fi
  bmp "$work/$name.png" "$name"
}

switch_pair() { # base w h caption led
  switch_face "${1}_ON" "$2" "$3" "$4" "$5" 1
  switch_face "${1}_OFF" "$2" "$3" "$4" "$5" 0
}

GREEN='#3ee06a'; RED='#ff3b30'; AMBER='#ffb020'; BLUE='#46a8ff'

# Switches of the channel strips and groups.
for s in INPUT12 INPUT34 OUTPUT12 OUTPUT34; do switch_pair "RZ2_MUTE_$s" 36 17 MUTE "$RED"; done
switch_pair RZ2_LINE_INPUT12 47 17 LINE "$GREEN"
switch_pair RZ2_LINE_INPUT34 47 17 LINE "$GREEN"
switch_pair RZ2_MIC 47 17 MIC "$GREEN"
switch_pair RZ2_PHANTOM 47 17 +48V "$AMBER"
switch_pair RZ2_DIGITAL_INPUT12 47 17 S/PDIF "$GREEN"
switch_pair RZ2_GUITAR 47 17 INST "$GREEN"
switch_pair RZ2_MONITOR12 46 31 "MON 1/2" "$GREEN"
switch_pair RZ2_MONITOR34 46 31 "MON 3/4" "$GREEN"
switch_pair RZ2_MIX12 46 31 "MIX 1/2" "$BLUE"
switch_pair RZ2_MIX34 46 31 "MIX 3/4" "$BLUE"
switch_pair RZ2_OUT12 59 17 "OUT 1/2" "$GREEN"
switch_pair RZ2_OUT34 59 17 "OUT 3/4" "$GREEN"
switch_pair RZ2_LOOPBACK 59 17 LOOP "$GREEN"
switch_pair RZ2_EXTERNAL 59 17 EXT "$GREEN"
switch_pair RZ2_PRO 37 17 PRO "$GREEN"
switch_pair RZ2_CON 37 17 CON "$GREEN"
switch_face RZ2_PRO_IN_ON 37 17 PRO "$AMBER" 1
switch_face RZ2_CON_IN_ON 37 17 CON "$AMBER" 1

# The dial: a knob inside a dark track on which the value cross runs.
dial() { # name cap rim
  convert -size 38x38 xc:"$SURFACE" \
    -fill '#0e0f11' -stroke '#3a3e45' -strokewidth 1 -draw 'circle 19,19 19,1' \
    -stroke none -fill "$3" -draw 'circle 19,19 19,7' \
    -fill "$2" -draw 'circle 19,19 19,9' \
    -fill '#ffffff30' -draw 'circle 17,17 17,13' \
    -stroke '#5a5f68' -strokewidth 1 -draw 'line 8,30 6,32' -draw 'line 31,30 33,32' \
    "$work/$1.png"
  bmp "$work/$1.png" "$1"
}
dial RZ2_DIAL_ON '#4b5561' '#8fa6bf'
dial RZ2_DIAL_OFF '#2c3036' '#40454c'

# The fader cap: its top-left pixel's colour (magenta) is transparent, so
# it is drawn without antialiasing: no blend of magenta may fringe its corners.
convert -size 11x16 xc:'#ff00ff' +antialias \
  -fill '#c9ced6' -stroke '#202226' -strokewidth 1 -draw 'roundrectangle 0,0 10,15 2,2' \
  -stroke none -fill '#8d939c' -draw 'rectangle 1,9 9,14' \
  -fill '#f6f7f9' -draw 'line 1,7 9,7' -fill '#ff00ff' -draw 'point 0,0' "$work/knob.png"
bmp "$work/knob.png" RZ2_KNOB

# The fully lit meter bar, 5 x 97: red at the top, amber, then green;
# a dark line between segments of three rows.
convert -size 5x97 gradient:"$RED"-"$GREEN" \
  \( -size 5x97 xc:none -fill "$AMBER" -draw 'rectangle 0,10 4,30' -blur 0x3 \) -composite \
  -fill '#0b0c0d' -draw "$(for r in $(seq 2 3 96); do printf 'line 0,%d 4,%d ' "$r" "$r"; done)" "$work/peak.png"
bmp "$work/peak.png" RZ2_PEAK

# The mix-path pictures: which of the two mix paths reach the outputs.
path() { # name mix34 mix12 (1 = on)
  local c34='#3a3e45' c12='#3a3e45'
  [ "$2" = 1 ] && c34=$BLUE
  [ "$3" = 1 ] && c12=$BLUE
  convert -size 68x61 xc:"$SURFACE" -fill none -strokewidth 2 \
    -stroke "$c12" -draw 'line 4,6 64,50' -draw 'polygon 64,50 56,49 61,43' \
    -stroke "$c34" -draw 'line 64,6 4,50' -draw 'polygon 4,50 7,43 12,49' \
    -stroke none -font "$FONT" -pointsize 7 -fill "$DIM" -gravity south -annotate +0+0 'MIX PATH' \
    "$work/$1.png"
  bmp "$work/$1.png" "$1"
}
path RZ2_PATH_OFF_OFF 0 0
path RZ2_PATH_ON_OFF 1 0
path RZ2_PATH_OFF_ON 0 1
path RZ2_PATH_ON_ON 1 1

# The panel background, 700 x 315: plates for the groups, captions, the
# fader slots, the meter wells and their scales.
brushed 700 315 7 "$work/back.png"
plate() { printf -- "-fill '%s' -stroke '%s' -draw 'roundrectangle %d,%d %d,%d 5,5' " "$GROUP" "$EDGE" "$@"; }
caption() { # x y text [size] [colour]
  printf -- "-stroke none -fill '%s' -font %s -pointsize %s -annotate +%d+%d '%s' " "${5:-$LABEL}" "$FONT" "${4:-9}" "$1" "$2" "$3"
}
strip() { # x: the left fader's x
  local x=$1 f
  for f in $x $((x + 36)); do
    printf -- "-stroke none -fill '#0a0b0c' -draw 'roundrectangle %d,141 %d,251 1,1' " $((f + 4)) $((f + 7))
  done
  for f in $((x + 15)) $((x + 27)); do
    printf -- "-fill '#060708' -draw 'rectangle %d,146 %d,243' " $((f - 1)) $((f + 5))
  done
  local db
  for db in 0 12 24 36 48; do
    local y=$((147 + db * 2))
    printf -- "-fill '%s' -draw 'line %d,%d %d,%d' " "$DIM" $((x + 22)) $y $((x + 25)) $y
  done
  caption $((x + 2)) 134 L 7 "$DIM"
  caption $((x + 39)) 134 R 7 "$DIM"
}
draw=$(
  plate 6 4 142 306; plate 146 4 288 306; plate 308 4 430 306; plate 432 4 546 306; plate 552 4 694 306
  caption 14 17 'INPUT 1/2'; caption 154 17 'INPUT 3/4'; caption 316 17 'OUTPUT 1/2'; caption 440 17 'OUTPUT 3/4'
  caption 560 17 'DIGITAL I/O'
  caption 16 80 SOURCE 7 "$DIM"; caption 236 80 SOURCE 7 "$DIM"
  caption 88 122 GAIN 7 "$DIM"; caption 181 122 GAIN 7 "$DIM"
  caption 562 80 'DIGITAL OUT SOURCE' 7 "$DIM"; caption 562 122 'OUT STATUS' 7 "$DIM"
  caption 562 185 'DIGITAL IN' 7 "$DIM"; caption 562 228 'IN STATUS' 7 "$DIM"; caption 562 285 'CLOCK' 7 "$DIM"
  strip 76; strip 169; strip 332; strip 456
  printf -- "-fill '#0e0f11' -draw 'rectangle 570,256 670,272' "
)
eval convert "$work/back.png" -strokewidth 1 "$draw" "$work/back2.png"
bmp "$work/back2.png" BAK_VELK44_ZR

# The routing window: its background with captions and pin dots, the lit
# and unlit pins and the OUT switch.
xdraw=$(
  caption 46 30 INPUT 8; caption 100 30 MME 8; caption 187 30 WDM 8; caption 274 30 ASIO 8
  for c in 94 181 268; do caption $((c + 1)) 50 OUT 6 "$DIM"; caption $((c + 42)) 50 IN 6 "$DIM"; done
  for k in 0 1 2 3; do
    caption 30 $((66 + 23 * k)) $((k + 1)) 8 "$DIM"
    for px in 46 94 133 181 220 268 307; do
      printf -- "-fill '#0a0b0c' -stroke '%s' -draw 'circle %d,%d %d,%d' -draw 'line %d,%d %d,%d' " "$EDGE" \
        $((px + 8)) $((62 + 23 * k)) $((px + 11)) $((62 + 23 * k)) $((px + 13)) $((62 + 23 * k)) $((px + 16)) $((62 + 23 * k))
    done
  done
)
brushed 349 173 3 "$work/xtap.png"
eval convert "$work/xtap.png" -strokewidth 1 "$xdraw" "$work/xtap2.png"
bmp "$work/xtap2.png" XTAPBAK
convert -size 10x10 xc:"$SURFACE" -fill "$RED" -stroke '#400000' -draw 'circle 4.5,4.5 4.5,0.5' \
  -stroke none -fill '#ffd0d0' -draw 'point 3,3' "$work/on.png"; bmp "$work/on.png" XTAPON
convert -size 10x10 xc:"$SURFACE" -fill '#56687a' -stroke '#1a2028' -draw 'circle 4.5,4.5 4.5,0.5' "$work/off.png"
bmp "$work/off.png" XTAPOFF
mute() { convert -size 25x14 xc:"$FACE" -fill none -stroke '#0c0d0f' -draw 'rectangle 0,0 24,13' -stroke none \
  -font "$FONT" -pointsize 8 -fill "$2" -gravity center -annotate +0+0 "$3" "$work/$1.png"; bmp "$work/$1.png" "$1"; }
mute XTAPMUTE "$TEXT_ON" OUT
mute XTAPMUTE_F "$RED" OFF

# The About picture, 496 x 212: the close button at (108, 170) and the web
# address at (70, 140) lie under the box's two hot areas.
brushed 496 212 5 "$work/about.png"
convert "$work/about.png" -font "$FONT" -pointsize 22 -fill "$LABEL" -annotate +40+56 'VELK44 Zr' \
  -font "$FONT_PLAIN" -pointsize 11 -fill "$DIM" -annotate +42+80 'Control panel 1.3.0 (32bit)' \
  -annotate +42+100 'Mixer, routing and clock of the card' \
  -fill '#8fa6bf' -font "$FONT_PLAIN" -pointsize 11 -annotate +74+154 'www.velk44.example/support' \
  -fill "$FACE_ON" -stroke '#0c0d0f' -draw 'roundrectangle 108,170 177,189 4,4' -stroke none \
  -fill "$TEXT_ON" -font "$FONT" -pointsize 10 -annotate +126+184 CLOSE \
  -fill '#8fa6bf' -draw 'circle 430,60 430,28' -fill "$SURFACE" -draw 'circle 430,60 430,38' \
  -fill '#8fa6bf' -draw 'rectangle 428,30 432,52' "$work/about2.png"
bmp "$work/about2.png" ABOUT_BMP

# The icon: a fader cap on its slot with a lit meter beside it.
for s in 16 32; do
  convert -size 32x32 xc:none -fill "$SURFACE" -draw 'roundrectangle 0,0 31,31 6,6' \
    -fill '#0a0b0c' -draw 'rectangle 9,4 12,27' -fill '#c9ced6' -draw 'roundrectangle 5,14 16,20 2,2' \
    -fill "$GREEN" -draw 'rectangle 21,14 25,27' -fill "$AMBER" -draw 'rectangle 21,8 25,13' \
    -fill "$RED" -draw 'rectangle 21,4 25,7' -resize "${s}x${s}" "$work/icon$s.png"
done
convert "$work/icon16.png" "$work/icon32.png" "$out/vkpanel.ico"
