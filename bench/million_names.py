#!/usr/bin/env python3
"""metrics-tee's final snapshot of a million names: time and peak memory.

usage: million_names.py METRICS_TEE RENDER_BENCH [--names N] [--runs N]
                        [--labelled] [--keep DIR]

Generates a log of N (1 000 000 by default) metric lines, each naming a
different counter of about 30 bytes, in random order; with --labelled the
names are series of one family told apart by a label (route="00000042"). Measures the data
itself with `RENDER_BENCH --footprint LOG`: the resident bytes of a registry
holding those names, and of its export. Then runs

  metrics-tee -q -f FORMAT -o FILE LOG

for each format, several times, keeping the fastest wall time and the largest
peak resident memory. Targets, for each format: peak at most registry +
export + 16 MiB; and the Prometheus time at most 1.5 times the JSON time.
Prints bytes per name for each figure; exits 1 if a target is missed.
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

FORMATS = ["json", "table", "prometheus"]
SLACK = 16 * 1024 * 1024
PROMETHEUS_OVER_JSON = 1.5


def write_log(path, names, labelled):
    rng = random.Random(1)
    order = list(range(names))
    rng.shuffle(order)
    name = (b'svc_requests{route="%08d"}' if labelled
            else b"svc_requests_by_route_%08d")
    with open(path, "wb") as out:
        chunk = []
        for i in order:
            chunk.append(b"[metric:counter] %s %d\n"
                         % (name % i, rng.randint(1, 9)))
            if len(chunk) == 10000:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


def run_measured(command):
    """Wall time and peak resident bytes of one run of `command`."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    error = process.stderr.read()
    process.stderr.close()
    if process.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(command), process.returncode,
                                         error.decode(errors="replace")))
    return elapsed, usage.ru_maxrss * 1024  # Linux gives KiB


def metric_count(path, fmt):
    """How many metrics the snapshot file holds, read the cheap way."""
    with open(path, "rb") as f:
        text = f.read()
    lines = text.count(b"\n")
    if fmt == "json":
        return lines - 2  # "[" and "]"
    if fmt == "table":
        return lines - 1  # the heading
    return lines - 2 * text.count(b"# TYPE ")  # HELP and TYPE of a family


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metrics_tee")
    parser.add_argument("render_bench")
    parser.add_argument("--names", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--labelled", action="store_true")
    parser.add_argument("--keep", help="keep the log and snapshots here")
    args = parser.parse_args()

    work = args.keep or tempfile.mkdtemp(prefix="million_names.")
    os.makedirs(work, exist_ok=True)
    try:
        log = os.path.join(work, "names.log")
        write_log(log, args.names, args.labelled)
        footprint = json.loads(subprocess.run(
            [args.render_bench, "--footprint", log], check=True,
            capture_output=True).stdout)
        if footprint["metrics"] != args.names:
            sys.exit("the footprint run folded %d names, not %d"
                     % (footprint["metrics"], args.names))
        registry = footprint["registry_bytes"]
        export = footprint["export_bytes"]
        limit = registry + export + SLACK

        results = {}
        for fmt in FORMATS:
            out = os.path.join(work, "snapshot." + fmt)
            best, peak = math.inf, 0
            for _ in range(args.runs):
                elapsed, rss = run_measured(
                    [args.metrics_tee, "-q", "-f", fmt, "-o", out, log])
                best, peak = min(best, elapsed), max(peak, rss)
            count = metric_count(out, fmt)
            if count != args.names:
                sys.exit("%s snapshot holds %d metrics, not %d"
                         % (fmt, count, args.names))
            results[fmt] = (best, peak, os.path.getsize(out))

        n = args.names
        mib = 1024.0 * 1024.0
        print("%d names, %d-byte log; fastest of %d runs, largest peak"
              % (n, os.path.getsize(log), args.runs))
        print("registry %7.1f MiB  %5.0f bytes/name" % (registry / mib,
                                                          registry / n))
        print("export   %7.1f MiB  %5.0f bytes/name" % (export / mib,
                                                          export / n))
        print("limit    %7.1f MiB  %5.0f bytes/name (registry + export + "
              "16 MiB)" % (limit / mib, limit / n))
        print("%-10s %8s %10s %11s %10s  %s" % ("format", "time", "peak MiB",
                                               "peak B/name", "output MiB",
                                               "peak target"))
        missed = 0
        for fmt in FORMATS:
            best, peak, size = results[fmt]
            ok = peak <= limit
            missed += not ok
            print("%-10s %7.2fs %10.1f %11.0f %10.1f  %s"
                  % (fmt, best, peak / mib, peak / n, size / mib,
                     "ok" if ok else "MISSED by %.1f MiB"
                     % ((peak - limit) / mib)))
        ratio = results["prometheus"][0] / results["json"][0]
        ok = ratio <= PROMETHEUS_OVER_JSON
        missed += not ok
        print("prometheus time / json time: %.2f (target %.2f) %s"
              % (ratio, PROMETHEUS_OVER_JSON, "ok" if ok else "MISSED"))
        return 1 if missed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
