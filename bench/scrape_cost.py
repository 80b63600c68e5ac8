#!/usr/bin/env python3
"""Times what scraping /metrics costs metrics-tee's throughput.

usage: scrape_cost.py METRICS_TEE [--lines N] [--runs N] [--rate R]

On the log made only of metric lines that whole_process.py generates (N
lines, 2 000 000 by default), runs

  metrics-tee -q -f json -o FILE --listen 0 LOG

with nobody scraping it, and with a client that GETs /metrics R times a
second (10 by default) from the moment it listens, and, for what listening
alone costs, the same command without --listen. The three are run in turn,
several times over; the least wall time and the least CPU time (user and
system, all threads) of each are kept and the ratios printed: the CPU time
holds better than the wall time on a machine that others share, and so
does the median of the ratios of runs made one after the other. Exits 1 if
the snapshots differ, or if a scrape fails.
"""

import argparse
import http.client
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import write_log  # noqa: E402  (the same log)


def scrape(proc, port, rate, stop, counts):
    """GETs /metrics from `proc` `rate` times a second until `stop` is set;
    adds the replies to counts["ok"], and anything else to
    counts["failed"]."""
    due = time.monotonic()
    while not stop.is_set():
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/metrics")
            response = conn.getresponse()
            response.read()
            conn.close()
            counts["ok" if response.status == 200 else "failed"] += 1
        except OSError:
            try:
                proc.wait(timeout=1)
                return  # the run ended during the request
            except subprocess.TimeoutExpired:
                counts["failed"] += 1
        due += 1 / rate
        stop.wait(max(0.0, due - time.monotonic()))


def timed_run(command, rate, counts):
    """Wall time and CPU time (user and system, all threads) of one run of
    `command`; with a `rate`, scraped meanwhile."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, stderr=subprocess.PIPE)
    stop = threading.Event()
    scraper = None
    if "--listen" in command:
        line = proc.stderr.readline()
        found = re.search(rb"listening on http://[^ ]+:(\d+)/metrics", line)
        if not found:
            sys.exit("no listening message: %r" % line)
        if rate:
            scraper = threading.Thread(target=scrape, args=(
                proc, int(found.group(1)), rate, stop, counts))
            scraper.start()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    stop.set()
    if scraper:
        scraper.join()
    if proc.returncode != 0:
        sys.exit("metrics-tee failed with %d: %s" % (proc.returncode, err))
    return elapsed, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metrics_tee")
    parser.add_argument("--lines", type=int, default=2000000)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--rate", type=float, default=10.0)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="metrics-tee-scrape-")
    try:
        log = os.path.join(folder, "log.txt")
        write_log(log, args.lines, 1.0)
        base = [args.metrics_tee, "-q", "-f", "json", "-o"]
        modes = [
            ("no --listen", base + [os.path.join(folder, "a.json"), log], 0),
            ("--listen, not scraped",
             base + [os.path.join(folder, "b.json"), "--listen", "0", log], 0),
            ("--listen, %g scrapes/s" % args.rate,
             base + [os.path.join(folder, "c.json"), "--listen", "0", log],
             args.rate),
        ]
        wall = [math.inf] * len(modes)
        cpu = [math.inf] * len(modes)
        paired = []  # scraped / not scraped, wall time, run beside run
        counts = {"ok": 0, "failed": 0}
        for _ in range(args.runs):
            this_round = []
            for i, (_, command, rate) in enumerate(modes):
                run_wall, run_cpu = timed_run(command, rate, counts)
                wall[i] = min(wall[i], run_wall)
                cpu[i] = min(cpu[i], run_cpu)
                this_round.append(run_wall)
            paired.append(this_round[2] / this_round[1])

        snapshots = set()
        for _, command, _ in modes:
            with open(command[5], "rb") as f:
                snapshots.add(f.read())
        print("%-26s %8s %8s %8s %8s" %
              ("metrics-tee", "wall s", "ratio", "CPU s", "ratio"))
        for (label, _, _), w, c in zip(modes, wall, cpu):
            print("%-26s %8.3f %8.3f %8.3f %8.3f" %
                  (label, w, w / wall[1], c, c / cpu[1]))
        print("%d lines, all metric lines; least of %d interleaved runs; "
              "%d scrapes answered in all, %d failed; %d CPUs available" %
              (args.lines, args.runs, counts["ok"], counts["failed"],
               len(os.sched_getaffinity(0))))
        print("scraped / not scraped: least wall time %.3f, least CPU time "
              "%.3f, median of the wall-time ratios of runs side by side "
              "%.3f" % (wall[2] / wall[1], cpu[2] / cpu[1],
                        statistics.median(paired)))
        if len(snapshots) != 1:
            print("FAILED: the snapshots differ")
            return 1
        if counts["failed"] or not counts["ok"]:
            print("FAILED: scrapes went wrong")
            return 1
        return 0
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
