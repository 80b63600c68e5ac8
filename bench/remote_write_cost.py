#!/usr/bin/env python3
"""Times what remote write every second costs metrics-tee's throughput.

usage: remote_write_cost.py METRICS_TEE [--lines N] [--names K] [--runs R]
                            [--seconds S]

Generates a log made only of metric lines, as whole_process.py does (N lines,
2 000 000 by default, counters and gauges in the same shares and of the same
families), but whose names cover K distinct series (200 000 by default:
every name appears within the first K lines, the rest are drawn at random),
so that every snapshot holds K series. 2 000 000 lines take a fraction of a
second, so the log is given to metrics-tee several times over, as many as
make a run without remote write last about S seconds (10 by default, as
calibrated on two runs of the log 4 times over before the rounds); the
registry still holds K series. Then runs

  metrics-tee -q -f prometheus -o FILE LOG LOG ...            (no remote write)
  metrics-tee ... --remote-write URL --interval 1             (batch 2000)
  metrics-tee ... --remote-write URL --interval 1 --remote-write-batch 500
  metrics-tee ... --remote-write URL --interval 1 --remote-write-batch 20000

in turn, R rounds (5 by default). URL is a receiver on 127.0.0.1 in a
process of its own, a Python HTTP server that reads each request, answers
204 at once, and counts the requests and their bytes: the time measured is
metrics-tee's, not a database's. For each run: throughput (lines per second
of wall time), CPU seconds (user and system, all threads) per million lines,
and peak resident memory (the child's ru_maxrss, what /usr/bin/time -v
reports); the best and the median over the rounds, and the ratios with
remote write / without, best against best and the median of the ratios of
runs of one round. Snapshots are counted as requests / requests per
snapshot (the series in FILE divided by the batch, rounded up), the final
one included: a fraction is a snapshot whose sending the end of the run
cut short, as the final one supersedes it. Exits 1 if a run fails, if the
snapshots differ, or if the receiver got no request or a request that is
not a snappy protobuf; a missed target (remote write costs at most 10 % of
throughput) is reported, not failed.
"""

import argparse
import http.server
import math
import multiprocessing
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import COUNTERS, GAUGES, conclude  # noqa: E402

TARGET = 0.90  # throughput with remote write / without, at least


def series_line(rng, j):
    """A metric line of series `j`: counters and gauges in the shares of
    whole_process.metric_line, one kind for each series."""
    if j % 10 < 6:
        return b"[metric:counter] %s_%06d %d\n" % (COUNTERS[j % len(COUNTERS)],
                                                   j, rng.randint(1, 9))
    return b"[metric:gauge] %s_%06d %.2f\n" % (GAUGES[j % len(GAUGES)], j,
                                               rng.randint(0, 400000) / 100)


def write_log(path, lines, names):
    rng = random.Random(1)
    with open(path, "wb") as out:
        chunk = []
        for i in range(lines):
            chunk.append(series_line(rng, i if i < names
                                     else rng.randrange(names)))
            if len(chunk) == 10000:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


def receive(conn, requests, received, bad):
    """The receiver's process: serves on 127.0.0.1 until terminated, and
    sends its port down `conn` first."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", 0))
            body = self.rfile.read(length)
            if (len(body) != length or
                    self.headers.get("Content-Encoding") != "snappy" or
                    self.headers.get("Content-Type") !=
                    "application/x-protobuf"):
                with bad.get_lock():
                    bad.value += 1
            with requests.get_lock():
                requests.value += 1
                received.value += length
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    conn.send(server.server_address[1])
    server.serve_forever()


def timed_run(command, lines):
    """Throughput (lines per second of wall time), CPU seconds per million
    lines and peak resident KiB of one run of `command`."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("metrics-tee failed with %d: %s" %
                 (code, err.decode(errors="replace")))
    return (lines / elapsed, (usage.ru_utime + usage.ru_stime) / lines * 1e6,
            usage.ru_maxrss)


def series_in(path):
    with open(path, "rb") as f:
        return sum(1 for line in f if line.strip() and not line.startswith(b"#"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metrics_tee")
    parser.add_argument("--lines", type=int, default=2000000)
    parser.add_argument("--names", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="how long a run without remote write is to last")
    args = parser.parse_args()
    if args.names > args.lines:
        sys.exit("--names must not exceed --lines")

    folder = tempfile.mkdtemp(prefix="metrics-tee-remote-write-")
    requests = multiprocessing.Value("q", 0)
    received = multiprocessing.Value("q", 0)
    bad = multiprocessing.Value("q", 0)
    parent, child = multiprocessing.Pipe()
    receiver = multiprocessing.Process(target=receive, daemon=True,
                                       args=(child, requests, received, bad))
    receiver.start()
    failures = []
    missed = []
    try:
        port = parent.recv()
        url = "http://127.0.0.1:%d/api/v1/write" % port
        log = os.path.join(folder, "log.txt")
        write_log(log, args.lines, args.names)

        def command(name, extra, times):
            return [args.metrics_tee, "-q", "-f", "prometheus", "-o",
                    os.path.join(folder, name + ".prom"), *extra, *[log] * times]

        # How many times over the log makes a run of about --seconds.
        # The faster of two runs of the log 4 times over (a single pass is
        # slower per line: the first reads the log from disk, and threads
        # start on the first batches).
        once = max(timed_run(command("calibrate", [], 4), 4 * args.lines)[0]
                   for _ in range(2))
        times = max(1, round(args.seconds * once / args.lines))
        lines = args.lines * times
        remote = ["--remote-write", url, "--interval", "1"]
        modes = [
            ("no remote write", [], None),
            ("remote write, batch 2000", remote, 2000),
            ("remote write, batch 500", remote + ["--remote-write-batch",
                                                  "500"], 500),
            ("remote write, batch 20000", remote + ["--remote-write-batch",
                                                    "20000"], 20000),
        ]
        results = {label: [] for label, _, _ in modes}
        sent = {label: [] for label, _, _ in modes}  # (requests, bytes)
        for _ in range(args.runs):
            for i, (label, extra, _) in enumerate(modes):
                before = (requests.value, received.value)
                results[label].append(timed_run(
                    command("mode%d" % i, extra, times), lines))
                sent[label].append((requests.value - before[0],
                                    received.value - before[1]))

        snapshots = set()
        for i in range(len(modes)):
            with open(os.path.join(folder, "mode%d.prom" % i), "rb") as f:
                snapshots.add(f.read())
        if len(snapshots) != 1:
            failures.append("the final snapshots differ")
        series = series_in(os.path.join(folder, "mode0.prom"))

        print("%d lines (the log of %d lines %d times over, %.1f s a run "
              "without remote write, median), %d series, %d rounds "
              "interleaved; nproc %d" %
              (lines, args.lines, times,
               statistics.median(lines / r[0]
                                 for r in results["no remote write"]),
               series, args.runs, len(os.sched_getaffinity(0))))
        print("%-26s %12s %12s %9s %9s %9s %9s %9s %8s" %
              ("metrics-tee", "lines/s best", "lines/s med", "CPU s/Ml",
               "CPU med", "peak MiB", "peak max", "requests", "snapshots"))
        base = results["no remote write"]
        for label, _, batch in modes:
            runs = results[label]
            per_snapshot = math.ceil(series / batch) if batch else 0
            counts = [r for r, _ in sent[label]]
            if batch:
                if min(counts) == 0:
                    failures.append(label + ": no request arrived")
                shots = "%.1f" % (statistics.median(counts) / per_snapshot)
                reqs = "%d" % statistics.median(counts)
            else:
                shots = reqs = "-"
            print("%-26s %12.0f %12.0f %9.3f %9.3f %9.1f %9.1f %9s %8s" %
                  (label, max(r[0] for r in runs),
                   statistics.median(r[0] for r in runs),
                   min(r[1] for r in runs),
                   statistics.median(r[1] for r in runs),
                   statistics.median(r[2] for r in runs) / 1024,
                   max(r[2] for r in runs) / 1024, reqs, shots))
        print("requests and snapshots: median per run, the final snapshot "
              "included; peak: median and largest of the runs")
        for label, _, batch in modes[1:]:
            runs = results[label]
            best = max(r[0] for r in runs) / max(r[0] for r in base)
            median = statistics.median(r[0] / b[0] for r, b in zip(runs, base))
            cpu = min(r[1] for r in runs) / min(r[1] for r in base)
            cpu_median = statistics.median(r[1] / b[1]
                                           for r, b in zip(runs, base))
            kib = sum(b for _, b in sent[label]) / sum(
                r for r, _ in sent[label]) / 1024
            print("%s / none: throughput best %.3f, median %.3f; CPU per "
                  "line least %.3f, median %.3f; %.1f KiB a request" %
                  (label, best, median, cpu, cpu_median, kib))
            if batch == 2000 and median < TARGET:
                missed.append("throughput with remote write / without, "
                              "median %.3f, target at least %.2f" %
                              (median, TARGET))
        if bad.value:
            failures.append("%d requests were not snappy protobuf" % bad.value)
    finally:
        receiver.terminate()
        receiver.join()
        shutil.rmtree(folder)
    return conclude(missed, failures)


if __name__ == "__main__":
    sys.exit(main())
