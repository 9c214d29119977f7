#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds bench/read_rates and runs it pinned to one core: the CPU time of
# reading the largest picture of every readable format, photo-like and
# flat. Prints the Markdown table and writes $BUILD_DIR/bench/read_rates.tsv
# (and the table as read_rates.md beside it). About 12 minutes here.
#
#   bench/read_rates.sh                        every format at 8000 x 6000
#   bench/read_rates.sh --size 800x600 PNG J2K   smaller, some formats only
#
# BUILD_DIR (default build) and BENCH_CPU (the core to pin to, default 2).
# The files are written in $BUILD_DIR/bench/read-rates-data and removed
# after they are measured.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BENCH_CPU=${BENCH_CPU:-2}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --parallel 4 --target read_rates

pin=()
command -v taskset >/dev/null && pin=(taskset -c "$BENCH_CPU")
data="$BUILD_DIR/bench/read-rates-data"
mkdir -p "$data"
"${pin[@]}" "$BUILD_DIR/bench/read_rates" "$data" \
  "$BUILD_DIR/bench/read_rates.tsv" "$@" | tee "$BUILD_DIR/bench/read_rates.md"
