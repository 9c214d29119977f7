#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the JSON output of rotation_bench into a table of nanoseconds per
destination pixel (medians of the repetitions) with the ratios between the
kinds measured in the same run, and checks the 8000 x 6000 targets.

    bench/summarize.py build/bench/rotation.json
"""
import json
import os
import re
import sys
import time

NAME = re.compile(r"^(\w+)/(\d+x\d+)/(\d+)bit/([^/]+)/real_time$")
KINDS = ["RotateNearest", "ReferenceRotate", "Fill", "ReferenceFill", "Memset"]


def use_system_python_or_skip(missing, packages):
    """For a peer comparison whose module `missing` (an ImportError) did not
    import: runs the script again under the system Python, which Debian's
    packages belong to, or, when this is that Python, says what to install
    and exits successfully."""
    system = "/usr/bin/python3"
    if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system):
        os.execv(system, [system] + sys.argv)
    print(f"skipped: {missing.name} is missing (Debian: apt-get install {packages})")
    sys.exit(0)


def median_seconds(run_once, min_seconds=0.5, min_runs=3):
    """Median wall time of calls of `run_once`, repeated for at least
    `min_runs` calls and `min_seconds` in all."""
    times = []
    start = time.perf_counter()
    while len(times) < min_runs or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        run_once()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def print_peer_table(peer, title, sizes, angles, make_image, peer_ns_per_pixel):
    """Prints, pinned to BENCH_CPU, the table of a peer's time per
    destination pixel beside RotateNearest's from the rotation_bench JSON
    file named on the command line (default build/bench/rotation.json).
    make_image(width, height, bits) gives a random source of that size and
    depth; peer_ns_per_pixel(image, angle) times the peer on it."""
    import numpy  # only the peer comparisons need it, and they have it

    path = sys.argv[1] if len(sys.argv) > 1 else "build/bench/rotation.json"
    ours = {}
    if os.path.exists(path):
        _, ours = load(path)
    else:
        print(f"{path} not found: run bench/run.sh first for the RotateNearest column")
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {int(os.environ.get("BENCH_CPU", "2"))})
    print(title)
    print()
    print(f"| source | bits | angle | {peer} | RotateNearest | {peer} / RotateNearest |")
    print("|---|---:|---:|---:|---:|---:|")
    generator = numpy.random.default_rng(1)
    for width, height in sizes:
        for bits in (8, 24):
            shape = (height, width) if bits == 8 else (height, width, 3)
            image = make_image(
                generator.integers(0, 256, size=shape, dtype=numpy.uint8), bits)
            for angle in angles:
                theirs = peer_ns_per_pixel(image, angle)
                mine = ours.get((f"{width}x{height}", bits, angle), {}).get("RotateNearest")
                mine_text = f"{mine:.2f}" if mine else "–"
                ratio = f"{theirs / mine:.2f}×" if mine else "–"
                print(f"| {width} × {height} | {bits} | {angle}° | {theirs:.2f} "
                      f"| {mine_text} | {ratio} |", flush=True)
            del image


def load(path):
    """{(size, bits, angle): {kind: ns per destination pixel}} from medians
    (or from plain runs when the file has no aggregates)."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    plain = {}
    for b in data["benchmarks"]:
        m = NAME.match(b.get("run_name", b["name"]))
        if not m or "items_per_second" not in b or b.get("error_occurred"):
            continue
        kind, size, bits, angle = m.groups()
        key = (size, int(bits), angle)
        ns = 1e9 / b["items_per_second"]
        if b.get("aggregate_name") == "median":
            rows.setdefault(key, {})[kind] = ns
        elif b.get("run_type", "iteration") == "iteration":
            plain.setdefault(key, {}).setdefault(kind, []).append(ns)
    if not rows:
        for key, kinds in plain.items():
            rows[key] = {k: sorted(v)[len(v) // 2] for k, v in kinds.items()}
    return data.get("context", {}), rows


def sort_key(key):
    size, bits, angle = key
    w, h = (int(v) for v in size.split("x"))
    return (w * h, bits, float(angle))


def table(rows):
    out = [
        "| source | bits | angle | RotateNearest | reference rotate | speed-up "
        "| fill | reference fill | speed-up | memset | fill / memset |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for key in sorted(rows, key=sort_key):
        r = rows[key]
        if not all(k in r for k in KINDS):
            continue
        size, bits, angle = key
        out.append(
            f"| {size.replace('x', ' × ')} | {bits} | {angle}° "
            f"| {r['RotateNearest']:.2f} | {r['ReferenceRotate']:.2f} "
            f"| {r['ReferenceRotate'] / r['RotateNearest']:.1f}× "
            f"| {r['Fill']:.2f} | {r['ReferenceFill']:.2f} "
            f"| {r['ReferenceFill'] / r['Fill']:.1f}× "
            f"| {r['Memset']:.3f} | {r['Fill'] / r['Memset']:.1f}× |"
        )
    return "\n".join(out)


def targets(rows):
    """(description, measured, holds) for each target that the run covers."""
    results = []

    def get(bits, angle):
        return rows.get(("8000x6000", bits, angle))

    for bits in (8, 24):
        for angle in ("30", "45", "90"):
            r = get(bits, angle)
            if r and "Fill" in r and "ReferenceFill" in r:
                ratio = r["ReferenceFill"] / r["Fill"]
                results.append((f"fill >= 4x reference, {bits} bit {angle}°",
                                f"{ratio:.1f}x", ratio >= 4))
    slower = [
        f"{k[0]} {k[1]} bit {k[2]}°"
        for k, r in rows.items()
        if "Fill" in r and "ReferenceFill" in r and r["Fill"] > r["ReferenceFill"]
    ]
    results.append(("fill no slower than reference anywhere",
                    ", ".join(slower) or "none slower", not slower))
    for bits, limit in ((24, 12), (8, 15)):
        for angle in ("30", "45"):
            r = get(bits, angle)
            if r and "Fill" in r and "Memset" in r:
                ratio = r["Fill"] / r["Memset"]
                results.append((f"fill within {limit}x memset, {bits} bit {angle}°",
                                f"{ratio:.1f}x", ratio <= limit))
    for bits, limit in ((24, 4), (8, 8)):
        for angle in ("0", "90", "180", "270"):
            r = get(bits, angle)
            if r and "Fill" in r and "Memset" in r:
                ratio = r["Fill"] / r["Memset"]
                results.append((f"fill within {limit}x memset, {bits} bit {angle}°",
                                f"{ratio:.1f}x", ratio <= limit))
    for angle in ("30", "90"):
        r = get(24, angle)
        if r and "RotateNearest" in r and "ReferenceRotate" in r:
            ratio = r["ReferenceRotate"] / r["RotateNearest"]
            results.append((f"RotateNearest >= 2x reference rotate, 24 bit {angle}°",
                            f"{ratio:.1f}x", ratio >= 2))
    return results


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/bench/rotation.json"
    context, rows = load(path)
    if not rows:
        sys.exit(f"{path}: no rotation_bench results")
    print(f"ns per destination pixel, medians; {context.get('date', '')}, "
          f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz")
    print()
    print(table(rows))
    results = targets(rows)
    if results:
        print()
        print("Targets on the 8000 × 6000 source:")
        for description, measured, holds in results:
            print(f"  {'holds' if holds else 'MISSED'}: {description}: {measured}")


if __name__ == "__main__":
    main()
