#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end measurement: the tool on a generated photo-like 8000 x 6000
# 24-bit PNG turned by 30 degrees, under /usr/bin/time -v (wall time, peak
# memory), beside the benchmark's RotateNearest time on the same image and
# what reading in the confined child adds over an in-process read
# (bench/read_bench.cpp), on that photo and on a 64 x 48 PNG. The tool and
# the read benchmark run on two cores (BENCH_CPU and the next), since the
# read uses two processes; the rotation benchmark on BENCH_CPU alone.
#
#   bench/end_to_end.sh [ANGLE]
#
# BUILD_DIR (default build) and BENCH_CPU (default 2) as for bench/run.sh.
# Installs GNU time (Debian: time) and Google Benchmark when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BENCH_CPU=${BENCH_CPU:-2}
ANGLE=${1:-30}
WIDTH=8000
HEIGHT=6000

missing=()
[ -x /usr/bin/time ] || missing+=(time)
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null |
  grep -q 'install ok installed' || missing+=(libbenchmark-dev)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --parallel 4 --target spinpix make_photo rotation_bench \
  read_bench

data="$BUILD_DIR/bench-data"
mkdir -p "$data"
photo=$(realpath "$data")/photo-${WIDTH}x${HEIGHT}.png
[ -f "$photo" ] || "$BUILD_DIR/bench/make_photo" "$WIDTH" "$HEIGHT" "$photo"

pin=()
pin2=()
if command -v taskset >/dev/null; then
  pin=(taskset -c "$BENCH_CPU")
  pin2=(taskset -c "$BENCH_CPU,$((BENCH_CPU + 1))")
fi
tool=$(realpath "$BUILD_DIR/spinpix")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && "${pin2[@]}" /usr/bin/time -v "$tool" "$photo" "$ANGLE") \
  2>"$work/time.txt"
[ -f "$work/filtered.tif" ] || { echo "the tool wrote no filtered.tif" >&2; exit 1; }

"${pin[@]}" "$BUILD_DIR/bench/rotation_bench" \
  --benchmark_filter="^RotateNearest/${WIDTH}x${HEIGHT}/24bit/${ANGLE}/" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/rotate.json" --benchmark_out_format=json >/dev/null

"${pin2[@]}" "$BUILD_DIR/bench/read_bench" "$photo" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/read.json" --benchmark_out_format=json >/dev/null

python3 - "$work/time.txt" "$work/rotate.json" "$WIDTH" "$HEIGHT" "$ANGLE" \
  "$(stat -c %s "$photo")" "$(stat -c %s "$work/filtered.tif")" \
  "$work/read.json" <<'PY'
import json, math, re, sys
time_txt, rotate_json, w, h, angle, png_bytes, tif_bytes, read_json = sys.argv[1:]
w, h, angle = int(w), int(h), float(angle)
text = open(time_txt).read()
clock = re.search(r"Elapsed \(wall clock\) time.*: (.*)", text).group(1).strip()
parts = [float(p) for p in clock.split(":")]
wall = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
rotate = None
for b in json.load(open(rotate_json))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rotate = b["real_time"] / 1e3  # milliseconds to seconds
# Bitmap sizes as the library stores them: rows padded to 4 bytes.
theta = angle * -0.017453292519943295
c, s = math.cos(theta), math.sin(theta)
hw, hh = w * 0.5, h * 0.5
xs = [0.0, hw * c, -(hh * s), hw * c - hh * s]
ys = [0.0, hw * s, hh * c, hh * c + hw * s]
out_w = int(2 * (max(xs) - min(xs)) + 0.5)
out_h = int(2 * (max(ys) - min(ys)) + 0.5)
pitch = lambda width: (width * 24 + 31) // 32 * 4
source = pitch(w) * h
dest = pitch(out_w) * out_h
budget = source + dest + 64 * 2 ** 20
mib = 2 ** 20
print(f"input  {w} x {h} x 24 PNG, {int(png_bytes) / mib:.0f} MiB; output {out_w} x {out_h} TIFF, "
      f"{int(tif_bytes) / mib:.0f} MiB; angle {angle:g}")
print(f"wall time           {wall:.2f} s")
print(f"peak RSS            {rss_kib / 1024:.0f} MiB "
      f"(source {source / mib:.0f} + destination {dest / mib:.0f} + 64 = "
      f"{budget / mib:.0f} MiB allowed: {'holds' if rss_kib * 1024 <= budget else 'MISSED'})")
if rotate is not None:
    share = rotate / wall
    print(f"RotateNearest       {rotate * 1e3:.0f} ms (benchmark median)")
    print(f"rotation share      {100 * share:.1f}% of the wall time "
          f"(target <= 10%: {'holds' if share <= 0.10 else 'MISSED'})")
reads = {}
for b in json.load(open(read_json))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        kind, case = b["run_name"].split("/")[0:2]
        reads[(kind, case)] = b["real_time"]  # milliseconds
for case, label in (("0", "64 x 48 PNG"), ("1", f"{w} x {h} PNG")):
    here = reads.get(("BM_ReadInProcess", case))
    confined = reads.get(("BM_ReadConfined", case))
    if here is None or confined is None:
        continue
    added = confined - here
    line = (f"read, {label:<14} in process {here:.3f} ms, confined "
            f"{confined:.3f} ms: {added:+.3f} ms")
    if case == "0":
        line += f" (target <= 1.5 ms: {'holds' if added <= 1.5 else 'MISSED'})"
    else:
        share = added / 1e3 / wall
        line += (f", {100 * share:.1f}% of the wall time "
                 f"(target <= 3%: {'holds' if share <= 0.03 else 'MISSED'})")
    print(line)
PY
