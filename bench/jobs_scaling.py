#!/usr/bin/env python3
"""Times metrics-tee at every number of threads on the log made only of
metric lines, and its default number of threads against grep, for the CPUs
available and for fewer of them.

usage: jobs_scaling.py METRICS_TEE [--lines N] [--runs N] [--keep DIR]
                       [--cpus N[,N...]]

  python3 bench/jobs_scaling.py build-release/tools/metrics-tee/metrics-tee

Generates the log of N lines (2 000 000 by default) that whole_process.py
makes of metric lines alone. For each set of CPUs, all those this process
may run on and then the first 2, 4 and 8 of them where there are more
(--cpus picks the counts), it runs under `taskset -c`, several times,
interleaved:

  metrics-tee --quiet --format json --output FILE LOG   (without -j, and with
                                   -j 1 up to -j twice the CPUs, at most 16)
  grep -cF '[metric:' LOG          (the floor: finding the lines, no more)

keeps the fastest wall time of each and prints it with its ratio to grep's
and to -j 1's, and the default's peak resident memory. Then the targets: on
8 CPUs or more the default at most 2.0 times grep's time; on any number of
CPUs the default within 12 MiB, and no slower than -j min(CPUs, 4) where it
is another number of threads. Exits 1 if a snapshot differs from the -j 1
one; a missed target is reported, not failed, since times vary from run to
run.
"""

import argparse
import filecmp
import os
import shutil
import sys
import tempfile

from whole_process import (MEMORY_TARGETS, conclude, default_jobs,
                           fastest, peak_memory, write_log)

MOST_JOBS = 16
# On 8 CPUs or more, the default's time over grep's, at most.
GREP_RATIO_AT_8_CPUS = 2.0
# The default's peak resident memory on this log, MiB, at most.
MEMORY_MIB = MEMORY_TARGETS["all metric lines"]


def cpu_sets(wanted):
    """{count: "a,b,..."}: all the CPUs available, and the first `wanted`
    of them that are fewer."""
    available = sorted(os.sched_getaffinity(0))
    counts = sorted({n for n in wanted if n < len(available)} |
                    {len(available)})
    return {n: ",".join(map(str, available[:n])) for n in counts}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metrics_tee")
    parser.add_argument("--lines", type=int, default=2000000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", help="folder for the log, kept")
    parser.add_argument("--cpus", default="2,4,8",
                        help="the counts of CPUs to try besides all")
    args = parser.parse_args()
    if shutil.which("taskset") is None:
        sys.exit("taskset is not installed (Debian package util-linux)")

    folder = args.keep or tempfile.mkdtemp(prefix="metrics-tee-bench-")
    os.makedirs(folder, exist_ok=True)
    failures = []
    missed = []
    try:
        log = os.path.join(folder, "log-1.txt")  # whole_process.py's name
        if not os.path.exists(log):
            write_log(log, args.lines, 1.0)
        print("%-5s %-16s %8s %8s %8s %9s" %
              ("CPUs", "run", "time s", "/ grep", "/ -j 1", "peak MiB"))
        for count, cpus in cpu_sets(int(n) for n in
                                    args.cpus.split(",")).items():
            pinned = ["taskset", "-c", cpus]
            jobs = {"default": []}
            jobs.update(("-j %d" % j, ["-j", str(j)])
                        for j in range(1, min(2 * count, MOST_JOBS) + 1))
            snapshot = os.path.join(folder, "snapshot-%s.json")
            commands = {run: [*pinned, args.metrics_tee, "--quiet",
                              "--format", "json", "--output",
                              snapshot % run.replace(" ", ""), *flags, log]
                        for run, flags in jobs.items()}
            commands["grep"] = [*pinned, "grep", "-cF", "[metric:", log]
            best, _ = fastest(commands, args.runs)
            for run in jobs:
                if not filecmp.cmp(snapshot % run.replace(" ", ""),
                                   snapshot % "-j1", shallow=False):
                    failures.append("%d CPUs, %s: another snapshot than "
                                    "-j 1's" % (count, run))
            peak = peak_memory(commands["default"]) / 1024
            default = default_jobs(count)
            for run in ("grep", *jobs):
                shown = ("default (-j %d)" % default if run == "default"
                         else run)
                print("%-5d %-16s %8.3f %8.2f %8s %9s" % (
                    count, shown, best[run], best[run] / best["grep"],
                    "" if run == "grep" else
                    "%.2f" % (best[run] / best["-j 1"]),
                    "%.1f" % peak if run == "default" else ""))

            targets = []
            if default == min(count, 4):
                print("%d CPUs: the default is -j %d, as it would be with at "
                      "most 4" % (count, default))
            else:
                targets.append(("default (-j %d) / -j %d" %
                                (default, min(count, 4)), best["default"] /
                                best["-j %d" % min(count, 4)], 1.0))
            if count >= 8:
                targets.append(("default (-j %d) / grep" % default,
                                best["default"] / best["grep"],
                                GREP_RATIO_AT_8_CPUS))
            for what, ratio, most in targets:
                verdict = "met" if ratio <= most else "MISSED"
                print("target: %d CPUs, %s = %.2f, at most %.2f: %s" %
                      (count, what, ratio, most, verdict))
                if ratio > most:
                    missed.append("%d CPUs: %s = %.2f, target %.2f" %
                                  (count, what, ratio, most))
            fastest_run = min(jobs, key=lambda run: best[run])
            print("fastest on %d CPUs: %s, %.3f s" %
                  (count, fastest_run, best[fastest_run]))
            if peak > MEMORY_MIB:
                missed.append("%d CPUs: peak memory %.1f MiB, target %d MiB"
                              % (count, peak, MEMORY_MIB))
            print()
        print("%s, %d CPUs available; fastest of %d interleaved runs" %
              (os.uname().machine, len(os.sched_getaffinity(0)), args.runs))
    finally:
        if not args.keep:
            shutil.rmtree(folder)
    return conclude(missed, failures)


if __name__ == "__main__":
    sys.exit(main())
