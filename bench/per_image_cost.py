#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Per-image cost of two builds of the tool, run alternately on one image.

Each round runs BASELINE and then TOOL (the order swapped every other
round) on IMAGE at ANGLE in a scratch directory, and takes each run's wall
time (spawn to reaped) and processor time (user and system, the reader child
included, from wait4). Prints the median of each, and the median of the
rounds' differences (TOOL minus BASELINE), in milliseconds.

    per_image_cost.py BASELINE TOOL IMAGE ANGLE ROUNDS [LABEL]
"""
import os
import statistics
import sys
import tempfile
import time


def run(program, image, angle, where):
    start = time.perf_counter()
    pid = os.posix_spawn(program, [program, image, angle], os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull,
                                        os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{program} ended with status {status}")
    if not os.path.exists(os.path.join(where, "filtered.tif")):
        sys.exit(f"{program} wrote no filtered.tif")
    os.unlink(os.path.join(where, "filtered.tif"))
    return wall * 1e3, (usage.ru_utime + usage.ru_stime) * 1e3


def main():
    if len(sys.argv) not in (6, 7):
        sys.exit(__doc__)
    baseline, tool, image, angle = (os.path.abspath(sys.argv[1]),
                                    os.path.abspath(sys.argv[2]),
                                    os.path.abspath(sys.argv[3]), sys.argv[4])
    rounds = int(sys.argv[5])
    label = sys.argv[6] if len(sys.argv) == 7 else baseline
    figures = {baseline: ([], []), tool: ([], [])}
    with tempfile.TemporaryDirectory() as where:
        os.chdir(where)
        for program in (baseline, tool):  # warm the page cache, unmeasured
            run(program, image, angle, where)
        for i in range(rounds):
            order = (baseline, tool) if i % 2 == 0 else (tool, baseline)
            for program in order:
                wall, cpu = run(program, image, angle, where)
                figures[program][0].append(wall)
                figures[program][1].append(cpu)
    print(f"{rounds} alternating runs of each on {os.path.basename(image)} "
          f"at {angle} degrees; baseline: {label}")
    print(f"{'':10} {'baseline':>9} {'tool':>9} {'difference':>11}  (ms, medians)")
    for index, name in ((0, "wall"), (1, "processor")):
        old, new = figures[baseline][index], figures[tool][index]
        difference = statistics.median(n - o for o, n in zip(old, new))
        print(f"{name:10} {statistics.median(old):9.3f} "
              f"{statistics.median(new):9.3f} {difference:+11.3f}")


if __name__ == "__main__":
    main()
