#!/usr/bin/env python3
"""Pillow's nearest-neighbour rotation (rotate(angle, Image.NEAREST,
expand=True), one thread, its own allocation included) on the benchmark's
sizes, depths and angles, beside RotateNearest's time per destination pixel
from a rotation_bench JSON file of the same machine.

    bench/pillow_compare.py [build/bench/rotation.json]

BENCH_CPU (default 2) is the core to pin to; pin rotation_bench to the same
one (bench/run.sh does). Needs python3-pil and python3-numpy.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summarize  # noqa: E402

try:
    import numpy
    from PIL import Image
except ImportError as missing:
    summarize.use_system_python_or_skip(missing, "python3-pil python3-numpy")

SIZES = [(1000, 750), (4000, 3000), (8000, 6000)]
ANGLES = ["0", "3.7", "30", "45", "90", "180"]


def pillow_ns_per_pixel(image, angle, min_seconds=0.5, min_runs=3):
    """Median time per destination pixel of rotations of `image`."""
    times = []
    pixels = 0
    start = time.perf_counter()
    while len(times) < min_runs or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        rotated = image.rotate(float(angle), Image.NEAREST, expand=True)
        times.append(time.perf_counter() - t0)
        pixels = rotated.width * rotated.height
        del rotated
    times.sort()
    return times[len(times) // 2] * 1e9 / pixels


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/bench/rotation.json"
    ours = {}
    if os.path.exists(path):
        _, ours = summarize.load(path)
    else:
        print(f"{path} not found: run bench/run.sh first for the RotateNearest column")
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {int(os.environ.get("BENCH_CPU", "2"))})
    print(f"Pillow {Image.__version__}, ns per destination pixel (medians)")
    print()
    print("| source | bits | angle | Pillow | RotateNearest | Pillow / RotateNearest |")
    print("|---|---:|---:|---:|---:|---:|")
    generator = numpy.random.default_rng(1)
    for width, height in SIZES:
        for bits, mode, shape in ((8, "L", (height, width)),
                                  (24, "RGB", (height, width, 3))):
            image = Image.fromarray(
                generator.integers(0, 256, size=shape, dtype=numpy.uint8), mode)
            for angle in ANGLES:
                pillow = pillow_ns_per_pixel(image, angle)
                mine = ours.get((f"{width}x{height}", bits, angle), {}).get("RotateNearest")
                mine_text = f"{mine:.2f}" if mine else "–"
                ratio = f"{pillow / mine:.2f}×" if mine else "–"
                print(f"| {width} × {height} | {bits} | {angle}° | {pillow:.2f} "
                      f"| {mine_text} | {ratio} |", flush=True)
            del image


if __name__ == "__main__":
    main()
