#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates the bundled samples and the README pictures from the tool's own
# output: a photo-like 24-bit landscape and an 8-bit colour-mapped chart, each
# turned by 30 degrees and shown beside its source.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target spinpix make_pictures
helper=$(realpath "$BUILD_DIR/make_pictures")
tool=$(realpath "$BUILD_DIR/spinpix")
root=$(pwd)

"$helper" chart samples/chart.png
"$helper" palette samples/chart-palette.png
"$helper" photo samples/photo.png

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in photo chart-palette; do
  rm -f "$work/filtered.tif"
  (cd "$work" && "$tool" "$root/samples/$name.png" 30)
  [ -f "$work/filtered.tif" ] || { echo "spinpix wrote nothing" >&2; exit 1; }
  "$helper" topng "$work/filtered.tif" "docs/$name-30.png"
  "$helper" pair "samples/$name.png" "docs/$name-30.png" \
    "docs/$name-before-after.png"
done
echo "Wrote samples/*.png and docs/{photo,chart-palette}-{30,before-after}.png"
