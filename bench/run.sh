#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the rotation benchmark on one core, writes its JSON output
# to $BUILD_DIR/bench/rotation.json and prints the summary table.
#
#   bench/run.sh                       every case, 5 repetitions, medians
#   bench/run.sh --benchmark_filter=8000x6000/24bit   extra benchmark flags
#
# BUILD_DIR (default build), BENCH_CPU (the core to pin to, default 2) and
# BENCH_REPETITIONS (default 5) change the defaults. Installs Google
# Benchmark (Debian: libbenchmark-dev) when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BENCH_CPU=${BENCH_CPU:-2}
BENCH_REPETITIONS=${BENCH_REPETITIONS:-5}

if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null |
    grep -q 'install ok installed'; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends libbenchmark-dev
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --parallel 4 --target rotation_bench

pin=()
command -v taskset >/dev/null && pin=(taskset -c "$BENCH_CPU")
out="$BUILD_DIR/bench/rotation.json"
"${pin[@]}" "$BUILD_DIR/bench/rotation_bench" \
  --benchmark_repetitions="$BENCH_REPETITIONS" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
echo
python3 bench/summarize.py "$out"
