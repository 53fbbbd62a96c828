#!/usr/bin/env bash
# Renders the icon files from icon.svg (ImageMagick; png2icns from icnsutils). Run by hand after
# changing the artwork; the results are kept in the repository.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 24 32 48 64 128 256; do
  convert -background none -density 384 icon.svg -resize "${s}x${s}" "PNG32:$tmp/$s.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
convert "$tmp"/{16,24,32,48,64,256}.png icon.ico
png2icns icon.icns "$tmp"/{16,32,48,128,256}.png >/dev/null
