#!/usr/bin/env python3
"""Times metrics-tee as a whole process next to grep and mawk.

usage: whole_process.py METRICS_TEE [--lines N] [--runs N] [--keep DIR]

Generates two logs of N lines (2 000 000 by default): one in which 1 % of the
lines are metric lines, and one made only of metric lines. On each it runs

  metrics-tee --quiet --format json --output FILE LOG   (with -j 1, with the
                                   default number of threads, and with -j 4)
  grep -cF '[metric:' LOG          (the floor: finding the lines, no more)
  mawk '...' LOG                   (the same aggregation as a one-liner)

several times, interleaved, keeps the fastest wall time of each, checks that
metrics-tee's totals equal mawk's for every number of threads, and prints the
ratios beside their targets. It also reads metrics-tee's peak resident
memory at the default number of threads on the log, and on the log given 4
and 16 times over, which must stay the same. Exits 1 if the totals differ or
the memory grows; a missed target is reported, not failed, since times vary
from run to run where memory does not.
"""

import argparse
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

COUNTERS = [b"http_requests", b"bytes_sent", b"jobs_done", b"cache_hits",
            b"errors", b"retries"]
GAUGES = [b"queue_depth", b"load", b"temperature_c", b"open_files",
          b"heap_bytes"]

# Sums counters and keeps the last gauge, as the registry does, for lines of
# exactly a tag, a name and a number.
MAWK_PROGRAM = r"""
NF == 3 && $1 == "[metric:counter]" { c[$2] += $3; next }
NF == 3 && $1 == "[metric:gauge]" { g[$2] = $3 + 0 }
END {
  for (k in c) printf "%s counter %.17g\n", k, c[k]
  for (k in g) printf "%s gauge %.17g\n", k, g[k]
}
"""

# (log, run, the run its time is divided by, at most this ratio)
SPEED_TARGETS = [
    ("all metric lines", "-j 1", "mawk", 0.8),
    ("all metric lines", "default", "mawk", 0.35),
    ("all metric lines", "-j 4", "-j 1", 0.4),  # 2.5 times faster
    ("1% metric lines", "default", "grep", 0.5),
]
# Peak resident memory at the default number of threads, MiB, at most;
# OpenSSL's libraries, linked for --web-config and https:// pushes, are
# about 1.7 MiB of it at rest.
MEMORY_TARGETS = {"1% metric lines": 10, "all metric lines": 14}


def metric_line(rng):
    if rng.random() < 0.6:
        return b"[metric:counter] %s %d\n" % (rng.choice(COUNTERS),
                                              rng.randint(1, 9))
    return b"[metric:gauge] %s %.2f\n" % (rng.choice(GAUGES),
                                          rng.randint(0, 400000) / 100)


def ordinary_line(rng, i):
    return (b"2026-12-22T10:%02d:%02d.%03dZ INFO  worker-%d request handled "
            b"path=/api/v1/items/%d status=200 duration_ms=%d\n" %
            (i // 60000 % 60, i // 1000 % 60, i % 1000, i % 8,
             rng.randrange(100000), rng.randrange(500)))


def write_log(path, lines, metric_share):
    rng = random.Random(1)
    with open(path, "wb") as out:
        chunk = []
        for i in range(lines):
            chunk.append(metric_line(rng) if rng.random() < metric_share
                         else ordinary_line(rng, i))
            if len(chunk) == 10000:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


def run_once(command):
    """Wall time of one run of `command` and its standard output."""
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        status = subprocess.run(command, stdout=out).returncode
        elapsed = time.perf_counter() - start
        if status not in (0, 1):  # grep -c exits 1 when nothing matches
            sys.exit("%s failed with status %d" % (command[0], status))
        out.seek(0)
        return elapsed, out.read()


def fastest(commands, runs):
    """The fastest wall time of each of `commands` (a dict) over `runs`
    rounds that run each once, so that a busy moment of the machine falls on
    all of them alike; and each one's last standard output."""
    best = {key: math.inf for key in commands}
    outputs = {}
    for _ in range(runs):
        for key, command in commands.items():
            elapsed, outputs[key] = run_once(command)
            best[key] = min(best[key], elapsed)
    return best, outputs


def peak_memory(command):
    """Peak resident set of `command`, in KiB. Read by GNU time: a child of
    this script would report the script's own memory as its peak."""
    with tempfile.NamedTemporaryFile() as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name,
                        *command], stderr=subprocess.DEVNULL, check=True)
        return int(report.read().split()[-1])


def json_totals(path):
    with open(path) as f:
        return {m["name"]: (m["type"], float(m["value"])) for m in json.load(f)}


def mawk_totals(output):
    totals = {}
    for line in output.decode().splitlines():
        name, kind, value = line.split(" ")
        totals[name] = (kind, float(value))
    return totals


def default_jobs(cpus=None):
    """What metrics-tee takes without -j: the CPUs it may run on (`cpus`, by
    default those of this process), at most 8, as default_jobs() in
    tools/metrics-tee/fold/sharded_fold.cc."""
    if cpus is None:
        cpus = len(os.sched_getaffinity(0))
    return max(1, min(8, cpus))


def conclude(missed, failures):
    """Prints the targets missed and the checks failed; the exit status: 1
    for a failure, since a missed target is a matter of timing."""
    for miss in missed:
        print("missed:", miss)
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metrics_tee")
    parser.add_argument("--lines", type=int, default=2000000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", help="folder for the logs, kept")
    args = parser.parse_args()
    mawk = shutil.which("mawk")
    if mawk is None:
        sys.exit("mawk is not installed (Debian package mawk)")

    folder = args.keep or tempfile.mkdtemp(prefix="metrics-tee-bench-")
    os.makedirs(folder, exist_ok=True)
    failures = []
    missed = []
    jobs = {"-j 1": ["-j", "1"], "default": [], "-j 4": ["-j", "4"]}
    if default_jobs() == 4:
        del jobs["-j 4"]  # the same run as the default
    try:
        print("%-18s %-20s %8s %8s %8s" %
              ("log", "run", "time s", "/ grep", "/ mawk"))
        times = {}
        for label, share in (("1% metric lines", 0.01),
                             ("all metric lines", 1.0)):
            log = os.path.join(folder, "log-%g.txt" % share)
            if not os.path.exists(log):
                write_log(log, args.lines, share)
            snapshot = os.path.join(folder, "snapshot-%s.json")
            commands = {run: [args.metrics_tee, "--quiet", "--format", "json",
                              "--output", snapshot % run.replace(" ", ""),
                              *flags, log]
                        for run, flags in jobs.items()}
            commands["grep"] = ["grep", "-cF", "[metric:", log]
            commands["mawk"] = [mawk, MAWK_PROGRAM, log]
            best, outputs = fastest(commands, args.runs)
            for run in jobs:
                if (json_totals(snapshot % run.replace(" ", "")) !=
                        mawk_totals(outputs["mawk"])):
                    failures.append("%s, %s: metrics-tee and mawk disagree" %
                                    (label, run))
            for run in (*jobs, "grep", "mawk"):
                shown = ("default (-j %d)" % default_jobs() if run == "default"
                         else run)
                print("%-18s %-20s %8.3f %8.2f %8.2f" %
                      (label, shown, best[run], best[run] / best["grep"],
                       best[run] / best["mawk"]))
            times[label] = best
            times[label].setdefault("-j 4", best["default"])

            # Helper threads start on the first full batch of metric lines,
            # so a short input can stay below the peak that a long one
            # reaches at once; past that the peak must not move.
            rest = peak_memory([args.metrics_tee, "--quiet", "/dev/null"])
            peaks = [peak_memory(commands["default"][:-1] + [log] * n)
                     for n in (1, 4, 16)]
            print("%-18s peak memory, KiB: %d; on the log 4 times over %d; "
                  "16 times over %d; at rest (empty input) %d" %
                  ("", *peaks, rest))
            if peaks[2] > peaks[1] + 1024:
                failures.append(label + ": memory grows with the input")
            if max(peaks) > MEMORY_TARGETS[label] << 10:
                missed.append("%s: peak memory %.1f MiB, target %d MiB "
                              "(%.1f MiB of it at rest)" %
                              (label, max(peaks) / 1024,
                               MEMORY_TARGETS[label], rest / 1024))
        print("%s, %d CPUs available; fastest of %d interleaved runs" %
              (os.uname().machine, len(os.sched_getaffinity(0)), args.runs))
        for label, run, against, target in SPEED_TARGETS:
            if run == "-j 4" and len(os.sched_getaffinity(0)) < 4:
                print("fewer than 4 CPUs: no -j 4 target")
                continue
            ratio = times[label][run] / times[label][against]
            verdict = "met" if ratio <= target else "MISSED"
            print("target: %s, %s / %s = %.2f, at most %.2f: %s" %
                  (label, run, against, ratio, target, verdict))
            if ratio > target:
                missed.append("%s: %s / %s = %.2f, target %.2f" %
                              (label, run, against, ratio, target))
    finally:
        if not args.keep:
            shutil.rmtree(folder)
    return conclude(missed, failures)


if __name__ == "__main__":
    sys.exit(main())
