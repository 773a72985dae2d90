#!/usr/bin/env bash
# Writes the reader fuzzer's seeds into fuzz/seeds/readers/: one small picture
# of each format and variant, made by the peer tools from an 8 x 6 picture.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/seeds/readers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ppmpat -gingham2 -randomseed=1 8 6 > c.ppm
ppmtopgm c.ppm > g.pgm
pamthreshold g.pgm > b.pam 2>/dev/null
pamtopnm b.pam > b.pbm
printf 'P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n# a comment\nENDHDR\n' > alpha.pam
printf '\377\0\0\200\0\377\0\377\0\0\377\100\377\377\377\0' >> alpha.pam
pnmtopng c.ppm > c.png
pamtopng alpha.pam > alpha.png
mkdir -p "$out"
rm -f "$out"/*.gif "$out"/*.webp "$out"/*.tif "$out"/*.p?m "$out"/*.png "$out"/*.jpg
ppmtogif c.ppm > "$out/colour.gif" 2>/dev/null
ppmtogif -interlace c.ppm > "$out/interlaced.gif" 2>/dev/null
ppmtogif -transparent=rgb:ff/ff/ff c.ppm > "$out/transparent.gif" 2>/dev/null
pamflip -lr c.ppm | pnmtopng > flipped.png
cwebp -quiet -lossless c.png -o "$out/lossless.webp"
cwebp -quiet -q 50 c.png -o "$out/lossy.webp"
cwebp -quiet -q 50 alpha.png -o "$out/lossy-alpha.webp"
img2webp -lossless c.png flipped.png -o "$out/animation.webp" > /dev/null 2>&1
pamtotiff -truecolor c.ppm > "$out/rgb.tif" 2>/dev/null
pamtotiff -truecolor -lzw c.ppm > "$out/rgb-lzw.tif" 2>/dev/null
pamtotiff -flate g.pgm > "$out/grey-deflate.tif" 2>/dev/null
pamtotiff -lzw c.ppm > "$out/palette.tif" 2>/dev/null
pamtotiff -g4 b.pbm > "$out/fax-g4.tif" 2>/dev/null
pamtotiff -g3 b.pbm > "$out/fax-g3.tif" 2>/dev/null
pamtotiff -truecolor c.ppm > s.tif 2>/dev/null && tiffcp -t -w 16 -l 16 s.tif "$out/tiled.tif"
tiffcp -p separate s.tif "$out/planes.tif"
cp b.pbm "$out/raw.pbm"
pnmtoplainpnm b.pbm > "$out/plain.pbm"
cp g.pgm "$out/raw.pgm"
pamdepth 65535 g.pgm | pnmtoplainpnm > "$out/plain-16-bit.pgm"
cp c.ppm "$out/raw.ppm"
cp alpha.pam "$out/alpha.pam"
cp c.png "$out/colour.png"
cjpeg -quality 50 c.ppm > "$out/colour.jpg"
