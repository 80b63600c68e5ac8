#!/usr/bin/env python3
"""Times metrics-tee as a whole process next to grep and mawk.

usage: whole_process.py METRICS_TEE [--lines N] [--runs N] [--keep DIR]

Generates two logs of N lines (2 000 000 by default): one in which 1 % of the
lines are metric lines, and one made only of metric lines. On each it runs

  metrics-tee --quiet --format json --output FILE LOG
  grep -cF '[metric:' LOG          (the floor: finding the lines, no more)
  mawk '...' LOG                   (the same aggregation as a one-liner)

several times, keeps the fastest wall time of each, checks that metrics-tee's
totals equal mawk's, and prints the ratios. It also reads metrics-tee's peak
resident memory on the log, and on the log given 4 and 16 times over, which
must stay the same. Exits 1 if the totals differ or the memory grows.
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


def timed(command, runs):
    """Fastest wall time of `runs` runs and the last run's stdout."""
    best, output = math.inf, b""
    for _ in range(runs):
        with tempfile.TemporaryFile() as out:
            start = time.perf_counter()
            status = subprocess.run(command, stdout=out).returncode
            elapsed = time.perf_counter() - start
            if status not in (0, 1):  # grep -c exits 1 when nothing matches
                sys.exit("%s failed with status %d" % (command[0], status))
            out.seek(0)
            output = out.read()
        best = min(best, elapsed)
    return best, output


def peak_memory(command):
    """Peak resident set of `command`, in KiB. Read by GNU time: a child of
    this script would report the script's own memory as its peak."""
    with tempfile.NamedTemporaryFile() as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name,
                        *command], check=True)
        return int(report.read().split()[-1])


def metrics_tee_totals(path):
    with open(path) as f:
        return {m["name"]: (m["type"], float(m["value"])) for m in json.load(f)}


def mawk_totals(output):
    totals = {}
    for line in output.decode().splitlines():
        name, kind, value = line.split(" ")
        totals[name] = (kind, float(value))
    return totals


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
    snapshot = os.path.join(folder, "snapshot.json")
    failures = []
    try:
        print("%-18s %10s %10s %10s %8s %8s" %
              ("log", "tee s", "grep s", "mawk s", "tee/grep", "mawk/tee"))
        for label, share in (("1% metric lines", 0.01),
                             ("all metric lines", 1.0)):
            log = os.path.join(folder, "log-%g.txt" % share)
            if not os.path.exists(log):
                write_log(log, args.lines, share)
            tee_command = [args.metrics_tee, "--quiet", "--format", "json",
                           "--output", snapshot]
            tee, _ = timed(tee_command + [log], args.runs)
            awk, awk_output = timed([mawk, MAWK_PROGRAM, log], args.runs)
            if metrics_tee_totals(snapshot) != mawk_totals(awk_output):
                failures.append(label + ": metrics-tee and mawk disagree")
            grep, _ = timed(["grep", "-cF", "[metric:", log], args.runs)
            print("%-18s %10.3f %10.3f %10.3f %8.2f %8.2f" %
                  (label, tee, grep, awk, tee / grep, awk / tee))

            # Helper threads start on the first full batch of metric lines,
            # so a short input can stay below the peak that a long one
            # reaches at once; past that the peak must not move.
            peaks = [peak_memory(tee_command + [log] * n) for n in (1, 4, 16)]
            print("%-18s metrics-tee peak memory, KiB: %d; on the log 4 times "
                  "over %d; 16 times over %d" % ("", *peaks))
            if peaks[2] > peaks[1] + 1024:
                failures.append(label + ": memory grows with the input")
        print("%s, %d CPUs available; fastest of %d runs" %
              (os.uname().machine, len(os.sched_getaffinity(0)), args.runs))
    finally:
        if not args.keep:
            shutil.rmtree(folder)
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
