#!/usr/bin/env bash
# Regenerates every stock-map file from the descriptions in tools/stockmaps/maps/:
#   maps/stock/*.json, maps/stock/*.svg            (node generate.mjs)
#   maps/stock/<background>.tiles/*.webp           (1024 px tiles of the three large maps)
#   web/public/assets/stock-*.webp                  (map chooser previews, 480 px wide)
#   web/public/assets/{courtyard,library,terrace}.webp (room-switch pictures, 640 x 400)
# Needs node, rsvg-convert (librsvg2-bin) and vips (libvips-tools). Same tools, same bytes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
stock="$root/maps/stock"
assets="$root/web/public/assets"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in node rsvg-convert vips; do
  command -v "$tool" >/dev/null || { echo "generate.sh: $tool is missing (make deps installs it)" >&2; exit 1; }
done

node "$here/generate.mjs" "$root" "$work/art"

# An SVG rendered to an opaque RGB image in vips' own format (fast random access for cutting).
render() { # svg width height out.v
  rsvg-convert -w "$2" -h "$3" "$1" -o "$work/render.png"
  if [ "$(vipsheader -f bands "$work/render.png")" = 4 ]; then
    vips flatten "$work/render.png" "$4"
  else
    vips copy "$work/render.png" "$4"
  fi
}
webp() { # in out.webp
  vips webpsave "$1" "$2" --Q 80 --effort 6 --strip
}

mkdir -p "$assets"
for svg in "$stock"/stock-*.svg; do
  name="$(basename "$svg" .svg)"
  read -r w h < <(sed -n 's/^<svg[^>]* width="\([0-9]*\)" height="\([0-9]*\)".*/\1 \2/p' "$svg" | head -1)
  pw=480
  ph=$(( (h * pw + w / 2) / w ))
  render "$svg" "$pw" "$ph" "$work/preview.v"
  webp "$work/preview.v" "$assets/$name.webp"
done
for name in courtyard library terrace; do
  render "$work/art/$name.svg" 640 400 "$work/art.v"
  webp "$work/art.v" "$assets/$name.webp"
done

# Tiles: level 0 is the full size, each level halves (rounding up), up to the first level
# whose picture fits one 1024 px tile; tiles are named level-column-row.webp and the ones
# on the right and bottom edges are smaller.
tile() { # background width height
  local svg="$stock/$1" w="$2" h="$3" dir="$stock/$1.tiles" level=0
  rm -rf "$dir" && mkdir -p "$dir"
  while :; do
    local lw=$(( (w + (1 << level) - 1) >> level )) lh=$(( (h + (1 << level) - 1) >> level ))
    render "$svg" "$lw" "$lh" "$work/level.v"
    for (( col = 0; col * 1024 < lw; col++ )); do
      for (( row = 0; row * 1024 < lh; row++ )); do
        local x=$(( col * 1024 )) y=$(( row * 1024 ))
        local tw=$(( lw - x < 1024 ? lw - x : 1024 )) th=$(( lh - y < 1024 ? lh - y : 1024 ))
        vips extract_area "$work/level.v" "$work/tile.v" "$x" "$y" "$tw" "$th"
        webp "$work/tile.v" "$dir/$level-$col-$row.webp"
      done
    done
    (( lw <= 1024 && lh <= 1024 )) && break
    level=$(( level + 1 ))
  done
}
tile stock-07-guild.svg 4000 2800
tile stock-08-park.svg 6400 4200
tile stock-10-city.svg 12000 9000

echo "stock maps: $(ls "$stock"/*.json | wc -l) maps, $(du -sb "$stock" | cut -f1) bytes in maps/stock"
