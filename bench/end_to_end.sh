#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end measurement: the tool on a generated photo-like 8000 x 6000
# 24-bit PNG turned by 30 degrees, as a user runs it, against the image
# library's own decode of that PNG and save of the turned bitmap (LZW TIFF),
# timed in one harness process (bench/library_io): the difference is the
# tool's own share of the run. Rounds alternate the tool (under
# /usr/bin/time -v, for peak memory), the harness, and the peers Pillow and
# single-threaded libvips; medians of ROUNDS rounds (bench/end_to_end.py).
# Then one run with the memory of the tool and its reader child sampled
# together, and what reading in the confined child adds over an in-process
# read (bench/read_bench.cpp), on that photo and on a 64 x 48 PNG. All of it
# runs on two cores (BENCH_CPU and the next), since the read uses two
# processes.
#
#   bench/end_to_end.sh [ANGLE]
#
# BUILD_DIR (default build) and BENCH_CPU (default 2) as for bench/run.sh;
# ROUNDS (default 5). BASELINE=path/to/another/spinpix adds that build to
# every round, and 500 interleaved runs of both on a 64 x 48 PNG.
# Installs GNU time (Debian: time), Google Benchmark, Pillow and libvips'
# command-line tool when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BENCH_CPU=${BENCH_CPU:-2}
ANGLE=${1:-30}
WIDTH=8000
HEIGHT=6000

missing=()
for package in time libbenchmark-dev python3-pil libvips-tools; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
    grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --parallel 4 --target spinpix make_photo library_io \
  read_bench

data="$BUILD_DIR/bench-data"
mkdir -p "$data"
photo=$(realpath "$data")/photo-${WIDTH}x${HEIGHT}.png
[ -f "$photo" ] || "$BUILD_DIR/bench/make_photo" "$WIDTH" "$HEIGHT" "$photo"

small=$(realpath "$data")/photo-64x48.png
[ -f "$small" ] || "$BUILD_DIR/bench/make_photo" 64 48 "$small"

python3 bench/end_to_end.py "$(realpath "$BUILD_DIR/spinpix")" \
  "$(realpath "$BUILD_DIR/bench/library_io")" "$photo" "$small" "$ANGLE" \
  "${ROUNDS:-5}" "$BENCH_CPU,$((BENCH_CPU + 1))" \
  ${BASELINE:+"$(realpath "$BASELINE")"}

pin2=()
command -v taskset >/dev/null && pin2=(taskset -c "$BENCH_CPU,$((BENCH_CPU + 1))")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${pin2[@]}" "$BUILD_DIR/bench/read_bench" "$photo" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/read.json" --benchmark_out_format=json >/dev/null

python3 - "$work/read.json" <<'PY'
import json, sys
reads = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        kind, case = b["run_name"].split("/")[0:2]
        reads[(kind, case)] = (b["real_time"], b.get("label", ""))  # milliseconds
for case in ("0", "1"):
    here = reads.get(("BM_ReadInProcess", case))
    confined = reads.get(("BM_ReadConfined", case))
    if here is None or confined is None:
        continue
    added = confined[0] - here[0]
    line = (f"read, {here[1]:<9} PNG in process {here[0]:.3f} ms, confined "
            f"{confined[0]:.3f} ms: {added:+.3f} ms")
    if case == "0":
        line += f" (target <= 1.5 ms: {'holds' if added <= 1.5 else 'MISSED'})"
    print(line)
PY
