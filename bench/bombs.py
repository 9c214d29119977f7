#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Damaged files whose headers claim far more than their bytes hold.

Writes three files of about 70 KB: a PNG whose header claims 40000 x 100000
8-bit grey pixels (a few real rows deflated, then noise), a PPM and an
uncompressed 24-bit BMP claiming 30000 x 30000. Runs the tool on each ROUNDS
times and prints one line per file: the median wall time, and the peak
memory of the tool and its reader together, from a memory cgroup made for
the run where the machine lets this script make one (cgroup v1 or v2, which
counts both processes at once), otherwise from their resident sets sampled
every millisecond. BASELINE, another build of the tool, gets the same line
from one run (an older build may take seconds and gigabytes on each).

    bench/bombs.py TOOL [ROUNDS]      (BASELINE=path/to/spinpix optional)
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import sampled_peak  # noqa: E402

MIB = 2 ** 20


def noise(size, seed=12345):
    out = bytearray(size)
    state = seed
    for i in range(size):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = state >> 24
    return bytes(out)


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_bomb():
    width, height = 40000, 100000
    rows = zlib.compress(b"\0" * (width + 1) * 40, 9)[:-4]
    return (b"\x89PNG\r\n\x1a\n" +
            png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0,
                                           0, 0)) +
            png_chunk(b"IDAT", rows + noise(71618 - 57 - len(rows))) +
            png_chunk(b"IEND", b""))


def ppm_bomb():
    return b"P6\n30000 30000\n255\n" + noise(70000)


def bmp_bomb():
    header = b"BM" + struct.pack("<IHHI", 54 + 70000, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, 30000, 30000, 1, 24, 0, 0, 2835,
                       2835, 0, 0)
    return header + info + noise(70000)


def cgroup_dir():
    """A new memory cgroup below this process's own, or None."""
    with open("/proc/self/cgroup") as memberships:
        lines = [line.rstrip("\n").split(":", 2) for line in memberships]
    name = f"spinpix-bombs-{os.getpid()}"
    for _, controllers, path in lines:
        if "memory" in controllers.split(","):
            root = "/sys/fs/cgroup/memory"
            peak = "memory.max_usage_in_bytes"
            break
    else:
        root = "/sys/fs/cgroup"
        peak = "memory.peak"
        path = next((p for h, c, p in lines if h == "0" and c == ""), None)
        if path is None:
            return None, None
    directory = os.path.join(root, path.lstrip("/"), name)
    try:
        os.mkdir(directory)
    except OSError:
        return None, None
    if not os.path.exists(os.path.join(directory, peak)):
        os.rmdir(directory)
        return None, None
    return directory, peak


def run_in_cgroup(tool, path, work):
    """(wall seconds, peak bytes of the tool and reader together)."""
    directory, peak = cgroup_dir()
    if directory is None:
        start = time.perf_counter()
        subprocess.run([tool, path, "30"], cwd=work, stdout=subprocess.DEVNULL,
                       check=True)
        wall = time.perf_counter() - start
        return wall, sampled_peak(tool, path, "30", work), "sampled"
    procs = os.path.join(directory, "cgroup.procs")
    try:
        start = time.perf_counter()
        subprocess.run([tool, path, "30"], cwd=work, stdout=subprocess.DEVNULL,
                       check=True,
                       preexec_fn=lambda: open(procs, "w").write("0"))
        wall = time.perf_counter() - start
        with open(os.path.join(directory, peak)) as peak_file:
            return wall, int(peak_file.read()), "memory cgroup"
    finally:
        os.rmdir(directory)


def measure(label, tool, path, rounds, work):
    walls, peaks = [], []
    how = ""
    wrote = ""
    output = os.path.join(work, "filtered.tif")
    for _ in range(rounds):
        wall, peak, how = run_in_cgroup(tool, path, work)
        walls.append(wall)
        peaks.append(peak)
        if os.path.exists(output):
            wrote = f"; wrote a filtered.tif of {os.path.getsize(output)} B"
            os.unlink(output)
    walls.sort()
    print(f"{label:9} {os.path.basename(path):9} {os.path.getsize(path):6} B: "
          f"wall {walls[len(walls) // 2] * 1000:8.1f} ms (median of {rounds}), "
          f"peak of tool and reader {max(peaks) / MIB:8.1f} MiB ({how}){wrote}",
          flush=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    tool = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    baseline = os.environ.get("BASELINE")
    with tempfile.TemporaryDirectory() as work:
        for name, make in (("bomb.png", png_bomb), ("bomb.ppm", ppm_bomb),
                           ("bomb.bmp", bmp_bomb)):
            path = os.path.join(work, name)
            with open(path, "wb") as out:
                out.write(make())
            measure("tool", tool, path, rounds, work)
            if baseline:
                measure("baseline", os.path.abspath(baseline), path, 1, work)


if __name__ == "__main__":
    main()
