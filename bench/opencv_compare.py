#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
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


def opencv_ns_per_pixel(image, degrees):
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
    seconds = summarize.median_seconds(
        lambda: cv2.warpAffine(image, inverse, (out_w, out_h), flags=flags,
                               borderMode=cv2.BORDER_CONSTANT,
                               borderValue=(255, 255, 255)))
    return seconds * 1e9 / (out_w * out_h)


def main():
    cv2.setNumThreads(1)
    summarize.print_peer_table(
        "OpenCV",
        f"OpenCV {cv2.__version__} warpAffine INTER_NEAREST, "
        "ns per destination pixel (medians)",
        SIZES, ANGLES, lambda pixels, bits: pixels,
        lambda image, angle: opencv_ns_per_pixel(image, float(angle)))


if __name__ == "__main__":
    main()
