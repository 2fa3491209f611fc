#!/usr/bin/env bash
# Renders the window's images and the application icon from their SVG sources
# in manager_pics/src/ into manager_pics/. The PNGs are committed, so only
# whoever changes a source needs a renderer: rsvg-convert (Debian package
# librsvg2-bin) or, failing that, ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")/.."

SRC=manager_pics/src
OUT=manager_pics

# name size(px, square)
PICS=(
  "expanded 16"
  "collapsed 16"
  "usb 64"
  "korvel_pcb 64"
  "korvel-manager 256"
)

render() {
  local svg=$1 png=$2 size=$3
  if command -v rsvg-convert >/dev/null 2>&1; then
    rsvg-convert --width "$size" --height "$size" --format png --output "$png" "$svg"
  elif command -v convert >/dev/null 2>&1; then
    convert -background none -density 384 "$svg" -resize "${size}x${size}" "PNG32:$png"
  else
    echo "render-pics.sh: needs rsvg-convert (librsvg2-bin) or ImageMagick's convert" >&2
    exit 1
  fi
}

for entry in "${PICS[@]}"; do
  read -r name size <<<"$entry"
  render "$SRC/$name.svg" "$OUT/$name.png" "$size"
  echo "$OUT/$name.png (${size}x${size})"
done
