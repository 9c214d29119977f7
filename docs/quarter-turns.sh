#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the turns by whole quarters (90, -90, 180, 270 and 360 degrees)
# on several source sizes: the canvas's background rows and columns, how
# many pixels are those of an exact quarter turn or flip, which one-pixel
# shifts of it the others are, where straight lines step, and how much of
# each edge of the source appears. README.md's quarter-turn table comes
# from this output.
#
#   docs/quarter-turns.sh [WxH ...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target quarter_turns >/dev/null
"$BUILD_DIR/quarter_turns" "$@"
