# SPDX-License-Identifier: MIT
"""Processor and wall time per image of spinpix-batch, a loop of spinpix and
ImageMagick's mogrify (with +repage after -rotate: without it, Debian 12's
ImageMagick 6.9.11 refuses to write the turned picture's negative page
offset as TIFF, and mogrify stops at the first file) on one set of images, at one number of jobs: ROUNDS
alternating runs of the three, each timed over its whole process tree
(wait4 of the shell that starts it), with medians and ranges.

    batch_cost.py BUILD_DIR MOGRIFY JOBS ROUNDS LABEL IMAGE...

With JOBS above 1, the loop and mogrify run as JOBS processes at once, each
on its share of the images (every JOBS-th), in a directory of its own; the
batch is one spinpix-batch -j JOBS."""

import os
import shutil
import statistics
import sys
import tempfile
import time


def timed(argv, cwd):
    """Runs argv in cwd; returns (processor seconds, wall seconds)."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            null = os.open(os.devnull, os.O_RDWR)
            os.dup2(null, 0)
            os.dup2(null, 1)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"batch_cost: {argv[0]} ... ended with {status}")
    return usage.ru_utime + usage.ru_stime, wall


def shares(images, jobs):
    return [images[k::jobs] for k in range(jobs)]


def main():
    build, mogrify, jobs, rounds, label = sys.argv[1:6]
    images = [os.path.abspath(p) for p in sys.argv[6:]]
    jobs, rounds = int(jobs), int(rounds)
    spinpix = os.path.abspath(os.path.join(build, "spinpix"))
    batch = os.path.abspath(os.path.join(build, "spinpix-batch"))
    work = tempfile.mkdtemp(prefix="batch-cost-")

    # Each run starts from an empty work directory.
    def fresh(name):
        shutil.rmtree(work, ignore_errors=True)
        path = os.path.join(work, name)
        os.makedirs(path)
        return path

    def run_batch():
        out = fresh("batch")
        return timed([batch, "-q", "-j", str(jobs), "-o",
                      os.path.join(out, "%s.tif"), "30"] + images, out)

    # J shell loops (or mogrify runs) at once, each in its own directory.
    def parallel_shell(each):
        out = fresh("shell")
        script = []
        argv = ["sh", "-c", "", "sh"]
        for k, share in enumerate(shares(images, jobs)):
            os.makedirs(os.path.join(out, str(k)))
            first = len(argv) - 3
            argv += share
            words = " ".join(f'"${{{first + i}}}"' for i in range(len(share)))
            script.append(f"(cd {k} && {each(words)}) & pids=\"$pids $!\"")
        # Each job's own status: a plain wait would hide a failed one.
        argv[2] = ("pids=\n" + "\n".join(script) +
                   "\nfor pid in $pids; do wait $pid || exit 1; done")
        return timed(argv, out)

    def run_loop():
        return parallel_shell(
            lambda words: f"for f in {words}; do {spinpix} \"$f\" 30 "
                          ">/dev/null || exit 1; done")

    def run_mogrify():
        return parallel_shell(
            lambda words: f"MAGICK_THREAD_LIMIT=1 {mogrify} -path . "
                          f"-filter point -rotate 30 +repage -format tif "
                          f"-compress lzw {words}")

    runs = {"spinpix-batch": run_batch, "spinpix loop": run_loop,
            "mogrify": run_mogrify}
    times = {name: [] for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            times[name].append(run())
            written = sum(len(files) for _, _, files in os.walk(work))
            # The loop keeps one filtered.tif per job.
            expected = min(jobs, len(images)) if name == "spinpix loop" \
                else len(images)
            if written != expected:
                sys.exit(f"batch_cost: {name} wrote {written} files, "
                         f"not {expected}")
    shutil.rmtree(work, ignore_errors=True)

    n = len(images)
    print(f"{label}: {n} images, -j {jobs}, {rounds} alternating rounds")
    print(f"  {'':14} {'cpu ms/image (median, range)':>34} "
          f"{'wall s (median, range)':>28}")
    medians = {}
    for name, pairs in times.items():
        cpu = [c * 1000 / n for c, _ in pairs]
        wall = [w for _, w in pairs]
        medians[name] = (statistics.median(cpu), statistics.median(wall))
        print(f"  {name:14} {medians[name][0]:10.3f} "
              f"({min(cpu):.3f}-{max(cpu):.3f}) {'':6}"
              f"{medians[name][1]:8.3f} ({min(wall):.3f}-{max(wall):.3f})")
    b, l, m = (medians[k][0] for k in runs)
    print(f"  spinpix-batch / mogrify cpu: {b / m:.2f}; "
          f"/ spinpix loop: {b / l:.2f}")


if __name__ == "__main__":
    main()
