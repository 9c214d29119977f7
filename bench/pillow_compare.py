#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summarize  # noqa: E402

try:
    import numpy  # noqa: F401  (summarize's table makes the sources with it)
    from PIL import Image
except ImportError as missing:
    summarize.use_system_python_or_skip(missing, "python3-pil python3-numpy")

SIZES = [(1000, 750), (4000, 3000), (8000, 6000)]
ANGLES = ["0", "3.7", "30", "45", "90", "180"]


def pillow_ns_per_pixel(image, angle):
    """Median time per destination pixel of rotations of `image`."""
    rotated = image.rotate(float(angle), Image.NEAREST, expand=True)
    pixels = rotated.width * rotated.height
    del rotated
    seconds = summarize.median_seconds(
        lambda: image.rotate(float(angle), Image.NEAREST, expand=True))
    return seconds * 1e9 / pixels


def main():
    summarize.print_peer_table(
        "Pillow", f"Pillow {Image.__version__}, ns per destination pixel (medians)",
        SIZES, ANGLES,
        lambda pixels, bits: Image.fromarray(pixels, "L" if bits == 8 else "RGB"),
        pillow_ns_per_pixel)


if __name__ == "__main__":
    main()
