#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The rounds of bench/end_to_end.sh, which builds what they run.

In each round, one after the other: the tool on the photo under
/usr/bin/time -v (wall time, peak memory of its largest process), the
library's decode of the photo and save of the turned bitmap timed in one
harness process (bench/library_io), a baseline build of the tool when one is
given, Pillow (decode, rotate(expand=True), LZW save) and single-threaded
libvips (vips rotate with a concurrency of 1, pinned to one core, LZW
save), each as a process of its own. Medians of
the rounds; the share is the median of the rounds' differences between the
tool and the library. Then one run of the tool whose memory, its reader child's
included, is sampled every millisecond; and, with a baseline, 500 interleaved
runs of both builds on a 64 x 48 PNG.

    end_to_end.py TOOL LIBRARY_IO PHOTO SMALL_PNG ANGLE ROUNDS CPUS [BASELINE]
"""
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PILLOW = """
import sys
from PIL import Image
image = Image.open(sys.argv[1])
image.load()
turned = image.rotate(-float(sys.argv[2]), Image.NEAREST, expand=True,
                      fillcolor=(255, 255, 255))
turned.save(sys.argv[3], compression="tiff_lzw")
"""

MIB = 2 ** 20


def run_wall(command, cwd, cpus, env=None):
    """Wall time of `command` in `cwd`, pinned to `cpus`; its output."""
    if shutil.which("taskset"):
        command = ["taskset", "-c", cpus] + command
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=True)
    return time.perf_counter() - start, done


def run_tool(tool, photo, angle, cwd, cpus):
    """(wall seconds, peak RSS in bytes of the largest process) of the tool
    under /usr/bin/time -v; the rusage covers the reader child too."""
    output = os.path.join(cwd, "filtered.tif")
    if os.path.exists(output):
        os.unlink(output)
    wall, done = run_wall(["/usr/bin/time", "-v", tool, photo, angle], cwd, cpus)
    if not os.path.exists(output):
        sys.exit(f"{tool} wrote no filtered.tif: {done.stdout}")
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    return wall, int(rss.group(1)) * 1024


def rss_of(pid):
    """VmRSS of process `pid` in bytes, 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            return [int(p) for p in children.read().split()]
    except OSError:
        return []


def sampled_peak(tool, photo, angle, cwd):
    """Largest sum of the resident sets of the tool and its reader child,
    sampled about every millisecond over one run."""
    process = subprocess.Popen([tool, photo, angle], cwd=cwd,
                               stdout=subprocess.DEVNULL)
    peak = 0
    while process.poll() is None:
        total = rss_of(process.pid)
        for child in children_of(process.pid):
            total += rss_of(child)
        peak = max(peak, total)
        time.sleep(0.001)
    return peak


def turned_size(width, height, angle):
    """The tool's canvas for a width x height source, and its bytes at 24
    bits, rows padded to 4 bytes as the library stores them."""
    theta = float(angle) * -0.017453292519943295
    c, s = math.cos(theta), math.sin(theta)
    hw, hh = width * 0.5, height * 0.5
    xs = [0.0, hw * c, -(hh * s), hw * c - hh * s]
    ys = [0.0, hw * s, hh * c, hh * c + hw * s]
    out_w = int(2 * (max(xs) - min(xs)) + 0.5)
    out_h = int(2 * (max(ys) - min(ys)) + 0.5)
    return out_w, out_h


def bitmap_bytes(width, height):
    return (width * 24 + 31) // 32 * 4 * height


def png_size(path):
    with open(path, "rb") as png:
        header = png.read(24)
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


def median_text(values, unit="s"):
    rounds = " ".join(f"{v:.2f}" for v in values)
    return f"{statistics.median(values):.2f} {unit}  ({rounds})"


def main():
    tool, library_io, photo, small, angle, rounds, cpus = sys.argv[1:8]
    baseline = sys.argv[8] if len(sys.argv) > 8 else ""
    rounds = int(rounds)
    # libvips runs helper threads even with a concurrency of 1: one core.
    one_cpu = cpus.split(",")[0]
    # Debian's Pillow belongs to the system Python.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
    have_pillow = subprocess.run([python, "-c", "import PIL"],
                                 stderr=subprocess.DEVNULL).returncode == 0
    have_vips = shutil.which("vips") is not None
    vips_env = dict(os.environ, VIPS_CONCURRENCY="1")

    work = tempfile.mkdtemp(prefix="spinpix-end-to-end-")
    times = {"tool": [], "decode": [], "save": [], "library": [], "baseline": [],
             "pillow": [], "vips": []}
    rss = []
    baseline_rss = []
    try:
        for _ in range(rounds):
            wall, peak = run_tool(tool, photo, angle, work, cpus)
            times["tool"].append(wall)
            rss.append(peak)
            _, done = run_wall([library_io, photo, angle,
                                os.path.join(work, "library.tif")], work, cpus)
            fields = done.stdout.split()
            decode, save = float(fields[1]), float(fields[3])
            times["decode"].append(decode)
            times["save"].append(save)
            times["library"].append(decode + save)
            if baseline:
                wall, peak = run_tool(baseline, photo, angle, work, cpus)
                times["baseline"].append(wall)
                baseline_rss.append(peak)
            if have_pillow:
                wall, _ = run_wall([python, "-c", PILLOW, photo, angle,
                                    os.path.join(work, "pillow.tif")], work, cpus)
                times["pillow"].append(wall)
            if have_vips:
                wall, _ = run_wall(
                    ["vips", "rotate", photo,
                     os.path.join(work, "vips.tif[compression=lzw]"),
                     "--interpolate", "nearest", "--background", "255",
                     "--", str(-float(angle))], work, one_cpu, vips_env)
                times["vips"].append(wall)
        together = sampled_peak(tool, photo, angle, work)
        output_bytes = os.path.getsize(os.path.join(work, "filtered.tif"))

        small_times = {"tool": [], "baseline": []}
        if baseline:
            for _ in range(500):
                for kind, program in (("tool", tool), ("baseline", baseline)):
                    wall, _ = run_wall([program, small, angle], work, cpus)
                    small_times[kind].append(wall)
    finally:
        shutil.rmtree(work)

    width, height = png_size(photo)
    out_w, out_h = turned_size(width, height, angle)
    source, dest = bitmap_bytes(width, height), bitmap_bytes(out_w, out_h)
    budget = 2 * source + dest + 64 * MIB
    tool_s = statistics.median(times["tool"])
    library_s = statistics.median(times["library"])
    # The rounds pair each run of the tool with the library's run beside it,
    # so the share is the median of the rounds' differences.
    differences = [t - l for t, l in zip(times["tool"], times["library"])]
    share = statistics.median(differences)

    print(f"input {width} x {height} x 24 PNG, {os.path.getsize(photo) / MIB:.0f} MiB; "
          f"output {out_w} x {out_h} LZW TIFF, {output_bytes / MIB:.0f} MiB; "
          f"angle {angle}; medians of {rounds} rounds (each round's figures in brackets)")
    print(f"the tool, wall                {median_text(times['tool'])}")
    print(f"library decode + save         {median_text(times['library'])}")
    print(f"  decode                      {median_text(times['decode'])}")
    print(f"  save                        {median_text(times['save'])}")
    print(f"the tool's own share          {share:.2f} s ({100 * share / tool_s:.1f}% of the "
          f"tool's median; rounds {' '.join(f'{d:.2f}' for d in differences)}; "
          f"difference of the medians {tool_s - library_s:.2f} s) "
          f"(target <= 5%: {'holds' if share <= 0.05 * tool_s else 'MISSED'})")
    print(f"peak RSS, largest process     {max(rss) / MIB:.0f} MiB (/usr/bin/time -v)")
    print(f"peak RSS, tool + reader child {together / MIB:.0f} MiB sampled; budget "
          f"2 x source {source / MIB:.0f} + destination {dest / MIB:.0f} + 64 = "
          f"{budget / MIB:.0f} MiB: "
          f"{'holds' if max(together, max(rss)) <= budget else 'MISSED'}")
    if baseline:
        base_s = statistics.median(times["baseline"])
        base_share = statistics.median(b - l for b, l in zip(times["baseline"], times["library"]))
        print(f"baseline tool, wall           {median_text(times['baseline'])}; "
              f"peak {max(baseline_rss) / MIB:.0f} MiB; "
              f"its share {base_share:.2f} s ({100 * base_share / base_s:.1f}%)")
        gained = [b - t for t, b in zip(times["tool"], times["baseline"])]
        print(f"baseline - tool               {statistics.median(gained):+.2f} s "
              f"(median of the rounds; {' '.join(f'{g:+.2f}' for g in gained)})")
    if have_pillow:
        print(f"Pillow                        {median_text(times['pillow'])}")
    if have_vips:
        print(f"libvips, one thread           {median_text(times['vips'])}")
    if baseline:
        tool_ms = 1e3 * statistics.median(small_times["tool"])
        base_ms = 1e3 * statistics.median(small_times["baseline"])
        print(f"64 x 48 PNG, 500 interleaved runs each: tool {tool_ms:.2f} ms, "
              f"baseline {base_ms:.2f} ms, {tool_ms - base_ms:+.2f} ms "
              f"(target <= +0.2 ms: {'holds' if tool_ms - base_ms <= 0.2 else 'MISSED'})")
    print()
    pillow = f"{statistics.median(times['pillow']):.2f} s" if have_pillow else "–"
    vips = f"{statistics.median(times['vips']):.2f} s" if have_vips else "–"
    print("| the tool, wall | library decode + save | the tool's own share | "
          "peak RSS (largest process / with the child) | Pillow | libvips, one thread |")
    print("|---:|---:|---:|---:|---:|---:|")
    print(f"| {tool_s:.2f} s | {library_s:.2f} s | {share:.2f} s "
          f"({100 * share / tool_s:.1f}%) | {max(rss) / MIB:.0f} / {together / MIB:.0f} MiB "
          f"| {pillow} | {vips} |")


if __name__ == "__main__":
    main()
