#!/usr/bin/env bash
# Regenerates the README pictures from the tool's own output: the bundled
# sample charts and each of them turned by 30 degrees.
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in chart chart-palette; do
  (cd "$work" && "$tool" "$root/samples/$name.png" 30)
  "$helper" topng "$work/filtered.tif" "docs/$name-30.png"
done
"$helper" pair samples/chart.png docs/chart-30.png docs/before-after.png
echo "Wrote docs/before-after.png, docs/chart-30.png and docs/chart-palette-30.png"
