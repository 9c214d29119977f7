#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Per-image cost of spinpix-batch against a loop of spinpix and ImageMagick's
# mogrify (-filter point -rotate 30 +repage -format tif -compress lzw), on 400 PNGs
# of 64 x 48 and 40 photo-like PNGs of 2 megapixels (1732 x 1155), each with
# -j 1 and with -j $(nproc): processor time per image over the whole
# process tree and wall time, medians of ROUNDS (default 5) alternating runs
# in one run (bench/batch_cost.py). Prints the machine first. Run it on a
# machine otherwise idle.
#
#   bench/batch_cost.sh
#
# BUILD_DIR (default build) is the build; MOGRIFY (default mogrify, from
# Debian's imagemagick) the peer; JOBS overrides $(nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
MOGRIFY=${MOGRIFY:-mogrify}
JOBS=${JOBS:-$(nproc)}
command -v "$MOGRIFY" >/dev/null ||
  { echo "batch_cost: no $MOGRIFY (Debian package imagemagick)" >&2; exit 1; }

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --parallel 4 \
  --target spinpix spinpix-batch make_photo >/dev/null

echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1)," \
  "$(nproc) processors, kernel $(uname -r), transparent huge pages" \
  "$(sed 's/.*\[\(.*\)\].*/\1/' /sys/kernel/mm/transparent_hugepage/enabled)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "mogrify: $("$MOGRIFY" -version | head -n 1)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/small" "$work/large"
# One photo-like picture of each size, copied: each copy is read, turned
# and written in full, whatever its content.
"$BUILD_DIR/bench/make_photo" 64 48 "$work/small.png"
"$BUILD_DIR/bench/make_photo" 1732 1155 "$work/large.png"
for i in $(seq -w 1 400); do cp "$work/small.png" "$work/small/$i.png"; done
for i in $(seq -w 1 40); do cp "$work/large.png" "$work/large/$i.png"; done

for jobs in 1 "$JOBS"; do
  python3 bench/batch_cost.py "$BUILD_DIR" "$MOGRIFY" "$jobs" "${ROUNDS:-5}" \
    "64 x 48 PNG" "$work"/small/*.png
  python3 bench/batch_cost.py "$BUILD_DIR" "$MOGRIFY" "$jobs" "${ROUNDS:-5}" \
    "1732 x 1155 PNG" "$work"/large/*.png
done
