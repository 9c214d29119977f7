#!/usr/bin/env python3
"""OpenCV's warpAffine with INTER_NEAREST (one thread, a fresh output each
call) on the benchmark's sizes, depths and angles, beside RotateNearest's
time per destination pixel from a rotation_bench JSON file of the same
machine. OpenCV is only a peer to compare against: nothing in the build or
the tests needs it.

    bench/opencv_compare.py [build/bench/rotation.json]

The affine matrix is the tool's own mapping (destination centre onto source
centre, the same canvas size as the tool's), so both fill the same number
of pixels; OpenCV's pixels are not compared, only its time. BENCH_CPU
(default 2) is the core to pin to; pin rotation_bench to the same one
(bench/run.sh does). Needs python3-opencv and python3-numpy.
"""
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summarize  # noqa: E402

try:
    import cv2
    import numpy
except ImportError as missing:
    summarize.use_system_python_or_skip(missing, "python3-opencv python3-numpy")

SIZES = [(1000, 750), (4000, 3000), (8000, 6000)]
ANGLES = ["0", "3.7", "30", "45", "90", "180", "270"]


def extent(width, height, degrees):
    """The canvas size the tool gives (see ComputeRotatedExtent)."""
    theta = degrees * -0.017453292519943295
    c, s = math.cos(theta), math.sin(theta)
    hw, hh = width * 0.5, height * 0.5
    xs = [0.0, hw * c, -(hh * s), hw * c - hh * s]
    ys = [0.0, hw * s, hh * c, hh * c + hw * s]
    return (int(2.0 * (max(xs) - min(xs)) + 0.5),
            int(2.0 * (max(ys) - min(ys)) + 0.5))


def opencv_ns_per_pixel(image, degrees, min_seconds=0.5, min_runs=3):
    """Median time per destination pixel of warpAffine calls on `image`."""
    height, width = image.shape[:2]
    out_w, out_h = extent(width, height, degrees)
    theta = degrees * -0.017453292519943295
    c, s = math.cos(theta), math.sin(theta)
    cxd, cyd, cxs, cys = out_w * 0.5, out_h * 0.5, width * 0.5, height * 0.5
    # Destination (k, r) to source: the tool's inverse mapping.
    inverse = numpy.array([[c, s, cxs - c * cxd - s * cyd],
                           [-s, c, cys + s * cxd - c * cyd]])
    flags = cv2.INTER_NEAREST | cv2.WARP_INVERSE_MAP
    times = []
    start = time.perf_counter()
    while len(times) < min_runs or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        rotated = cv2.warpAffine(image, inverse, (out_w, out_h), flags=flags,
                                 borderMode=cv2.BORDER_CONSTANT,
                                 borderValue=(255, 255, 255))
        times.append(time.perf_counter() - t0)
        del rotated
    times.sort()
    return times[len(times) // 2] * 1e9 / (out_w * out_h)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/bench/rotation.json"
    ours = {}
    if os.path.exists(path):
        _, ours = summarize.load(path)
    else:
        print(f"{path} not found: run bench/run.sh first for the RotateNearest column")
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {int(os.environ.get("BENCH_CPU", "2"))})
    cv2.setNumThreads(1)
    print(f"OpenCV {cv2.__version__} warpAffine INTER_NEAREST, "
          "ns per destination pixel (medians)")
    print()
    print("| source | bits | angle | OpenCV | RotateNearest | OpenCV / RotateNearest |")
    print("|---|---:|---:|---:|---:|---:|")
    generator = numpy.random.default_rng(1)
    for width, height in SIZES:
        for bits, shape in ((8, (height, width)), (24, (height, width, 3))):
            image = generator.integers(0, 256, size=shape, dtype=numpy.uint8)
            for angle in ANGLES:
                theirs = opencv_ns_per_pixel(image, float(angle))
                mine = ours.get((f"{width}x{height}", bits, angle), {}).get("RotateNearest")
                mine_text = f"{mine:.2f}" if mine else "–"
                ratio = f"{theirs / mine:.2f}×" if mine else "–"
                print(f"| {width} × {height} | {bits} | {angle}° | {theirs:.2f} "
                      f"| {mine_text} | {ratio} |", flush=True)
            del image


if __name__ == "__main__":
    main()
