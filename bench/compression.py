#!/usr/bin/env python3
"""What gzip makes of a scrape of metrics-tee: bytes on the wire and time.

usage: compression.py METRICS_TEE [--names N] [--rounds R]

Runs

  metrics-tee -q --listen 127.0.0.1:0

twice, each time fed N metric lines (200 000 by default) with its standard
input kept open, so that the state stays unchanged: once with N plain
names (series_000042), once with N series of one family told apart by
labels (req{path="/p/000042",method="GET"}). Once /status.json shows every
line folded, it scrapes /metrics four ways:

  Prometheus text (no Accept header), plain and with
  `Accept-Encoding: gzip`, and
  OpenMetrics (`Accept: application/openmetrics-text;version=1.0.0`),
  plain and with `Accept-Encoding: gzip`.

One scrape of each comes first, untimed, and makes the snapshot that the
later ones share. Then R rounds (5 by default), the four in one order and
the next round in the reverse, time each: the wall time from opening the
connection to the last byte of the reply, read by a socket 1 MiB at a
time. The client does not decompress while it is timed, so the time is
the server's: rendering, and compressing (zlib level 1) piece by piece as
the client reads. Meanwhile it reads the server's CPU time (user and
system, all threads) from /proc/PID/stat before and after each scrape.

It prints nproc and, for each format and run, the body's size as sent
(its chunks joined, not their framing) plain and gzipped and the ratio
plain / gzip, and the least and median scrape times plain and gzipped and
the ratio gzip / plain, with the server's median CPU time per scrape.
Exits 1 if a reply is not a 200 of the format asked for, if a gzipped
reply lacks `Content-Encoding: gzip` or a plain one has it, if a gzip body
does not decompress (Python's gzip module) to exactly the plain body of
the same format, if a body differs from the first of its kind, or if a
plain body lacks a series.
"""

import argparse
import gzip
import os
import re
import socket
import statistics
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from concurrent_scrapes import (  # noqa: E402  (the same client and run)
    ListeningRun, body_of, series_count, stop, wait_for_input)

TIMEOUT = 60.0  # for one scrape
MIB = 1024.0 * 1024.0
OPENMETRICS = "application/openmetrics-text;version=1.0.0"
FORMATS = (  # label, Accept header (None: none), Content-Type it must get
    ("prometheus", None, b"text/plain"),
    ("openmetrics", OPENMETRICS, b"application/openmetrics-text"),
)
RUNS = (("plain", b"series_%06d"),
        ("labelled", b'req{path="/p/%06d",method="GET"}'))


def feed(stdin, names, name):
    """Writes `names` counter lines to `stdin`, the name `name` % i in the
    i-th, 10 000 lines at a time, and leaves it open."""
    line = b"[metric:counter] %s 1\n" % name
    for i in range(0, names, 10000):
        stdin.write(b"".join(line % j
                             for j in range(i, min(names, i + 10000))))
    stdin.flush()


def cpu_seconds(pid):
    """User and system time of process `pid`, all its threads, in seconds."""
    with open("/proc/%d/stat" % pid, "rb") as f:
        fields = f.read().rsplit(b")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scrape(port, accept, compressed):
    """GETs /metrics on a new connection with the headers asked for and
    reads the reply to its end, 1 MiB at a time; returns the wall time
    from connecting to the last byte, and the raw reply."""
    request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if accept:
        request += b"Accept: %s\r\n" % accept.encode()
    if compressed:
        request += b"Accept-Encoding: gzip\r\n"
    request += b"Connection: close\r\n\r\n"
    pieces = []
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(request)
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            pieces.append(piece)
    return time.perf_counter() - start, b"".join(pieces)


def check(reply, content_type, compressed):
    """The body of `reply`, as sent, and what is wrong with it (None when
    nothing is)."""
    body = body_of(reply)
    if body is None:
        return None, "not a whole 200 reply: %r" % reply[:200]
    head = reply.partition(b"\r\n\r\n")[0]
    found = re.search(rb"\r\ncontent-type:\s*([^\r]*)", head, re.I)
    if not found or not found.group(1).startswith(content_type):
        return body, "Content-Type %r, not %s" % (
            found and found.group(1), content_type.decode())
    gzipped = re.search(rb"\r\ncontent-encoding:\s*gzip\s*\r", head + b"\r",
                        re.I) is not None
    if gzipped != compressed:
        return body, "Content-Encoding gzip %s" % (
            "missing" if compressed else "on a reply that did not ask for it")
    return body, None


def plain_of(body):
    """What a gzip body decompresses to, or None if it does not."""
    try:
        return gzip.decompress(body)
    except (OSError, EOFError, zlib.error):
        return None


def measure(metrics_tee, names, name, rounds):
    """For one run of metrics-tee fed `names` lines of `name`: per format,
    the plain and gzip body sizes, scrape times and server CPU times, and
    the list of what went wrong."""
    run = ListeningRun(metrics_tee)
    proc, port = run.proc, run.port
    wrong = []
    try:
        feed(proc.stdin, names, name)
        wait_for_input(port, proc, names)

        kinds = [(label, accept, content_type, compressed)
                 for label, accept, content_type in FORMATS
                 for compressed in (False, True)]
        first = {}  # (label, compressed): the first body
        for label, accept, content_type, compressed in kinds:
            _, reply = scrape(port, accept, compressed)
            body, fault = check(reply, content_type, compressed)
            if fault:
                wrong.append("%s%s: %s" % (label, " gzip" * compressed,
                                           fault))
            first[label, compressed] = body or b""
        for label, _, _ in FORMATS:
            plain = first[label, False]
            if series_count(plain) != names:
                wrong.append("%s: %d series, not %d" % (
                    label, series_count(plain), names))
            if plain_of(first[label, True]) != plain:
                wrong.append("%s: the gzip body does not decompress to the "
                             "plain body" % label)

        times = {key: [] for key in first}
        cpu = {key: [] for key in first}
        for round_ in range(rounds):
            for label, accept, content_type, compressed in (
                    kinds if round_ % 2 == 0 else kinds[::-1]):
                before = cpu_seconds(proc.pid)
                elapsed, reply = scrape(port, accept, compressed)
                cpu[label, compressed].append(cpu_seconds(proc.pid) - before)
                times[label, compressed].append(elapsed)
                body, fault = check(reply, content_type, compressed)
                what = "%s%s, round %d" % (label, " gzip" * compressed,
                                           round_ + 1)
                if fault:
                    wrong.append("%s: %s" % (what, fault))
                elif body != first[label, compressed] and not (
                        compressed and plain_of(body) == first[label, False]):
                    wrong.append("%s: the body differs from the first" % what)
    finally:
        stop(proc)
    failure = run.failure()
    if failure:
        wrong.append(failure)
    sizes = {key: len(body) for key, body in first.items()}
    return sizes, times, cpu, wrong


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metrics_tee")
    parser.add_argument("--names", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    results = [(run, measure(args.metrics_tee, args.names, name,
                             args.rounds)) for run, name in RUNS]

    mid = statistics.median
    print("nproc %d (%d CPUs in all); %d names a run; least and median of "
          "%d rounds, order alternating" % (
              len(os.sched_getaffinity(0)), os.cpu_count(), args.names,
              args.rounds))
    print("%-12s %-8s %9s %8s %6s %13s %13s %11s %11s" % (
        "format", "names", "plain MiB", "gzip MiB", "ratio",
        "plain s", "gzip s", "time ratio", "CPU s"))
    print("%-12s %-8s %9s %8s %6s %13s %13s %11s %11s" % (
        "", "", "", "", "", "least median", "least median", "least median",
        "plain gzip"))
    wrong = []
    for run, (sizes, times, cpu, faults) in results:
        wrong += ["%s names, %s" % (run, fault) for fault in faults]
        for label, _, _ in FORMATS:
            plain, packed = (label, False), (label, True)
            print("%-12s %-8s %9.2f %8.2f %6.1f %6.3f %6.3f %6.3f %6.3f "
                  "%5.2f %5.2f %5.3f %5.3f" % (
                      label, run, sizes[plain] / MIB, sizes[packed] / MIB,
                      sizes[plain] / max(sizes[packed], 1),
                      min(times[plain]), mid(times[plain]),
                      min(times[packed]), mid(times[packed]),
                      min(times[packed]) / min(times[plain]),
                      mid(times[packed]) / mid(times[plain]),
                      mid(cpu[plain]), mid(cpu[packed])))
    for fault in wrong:
        print("FAILED: %s" % fault)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
