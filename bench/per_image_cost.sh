#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tool's cost per image on a 64 x 48 photo-like PNG turned by 30
# degrees, against a baseline build of an earlier commit (default c117f14,
# the last one that read in the tool's own process): processor time (the
# tool and its reader child) and wall time, medians of ROUNDS (default 300)
# alternating runs of each (bench/per_image_cost.py). The baseline is built
# in a temporary work tree with the same build type; both run from the same
# scratch directory, one after the other, so that the machine's load falls
# on both alike. Run it on a machine otherwise idle.
#
#   bench/per_image_cost.sh [COMMIT]
#
# BUILD_DIR (default build) is this tree's build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
baseline=${1:-c117f14}
git rev-parse --verify --quiet "$baseline^{commit}" >/dev/null ||
  { echo "per_image_cost: no commit $baseline here" >&2; exit 1; }

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --parallel 4 --target spinpix make_photo >/dev/null

work=$(mktemp -d)
cleanup() {
  git worktree remove --force "$work/tree" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
git worktree add --quiet --detach "$work/tree" "$baseline"
cmake -S "$work/tree" -B "$work/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" --parallel 4 --target spinpix >/dev/null

"$BUILD_DIR/bench/make_photo" 64 48 "$work/photo-64x48.png"
python3 bench/per_image_cost.py "$work/build/spinpix" "$BUILD_DIR/spinpix" \
  "$work/photo-64x48.png" 30 "${ROUNDS:-300}" \
  "$(git rev-parse --short "$baseline") ($(git log -1 --format=%s "$baseline" | cut -c1-60))"
