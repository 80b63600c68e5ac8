#!/usr/bin/env python3
"""What following costs at scale: many files, and a fast writer.

usage: follow_scale.py METRICS_TEE [--files N] [--rate R] [--seconds S]
                       [--writer-lines W] [--only many|trickle|writer]
                       [--extra "OPTIONS"]

many:    N files (10 000 by default) of one metric line each, in a folder
         followed through a quoted glob; the time from the start of
         `metrics-tee -F` until /status.json counts every line read, and
         until /metrics.json shows the counter at N.
trickle: the same N files followed, then R lines a second (1 000 by
         default) appended among them, one a write to a file drawn at
         random, for S seconds (10 by default); the CPU time of all the
         tool's threads over those seconds (from /proc/PID/task/*/schedstat)
         as a share of one core, and whether every line was folded.
writer:  a writer that writes W lines (1 000 000 by default), one line per
         write(2), to a file alone, then while `metrics-tee -F` follows it;
         the writer's wall time each way, the ratio alone / followed, and
         the follower's CPU time per line.

Targets (reported, not failed): many under 2 s, trickle under 5 % of a
core, writer at least 0.8 of its speed alone. Exits 1 if a count is wrong.
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


# Options given to every run, from --extra.
EXTRA = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ns(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


class Follower:
    def __init__(self, tool, args):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [tool, "-F", "-q", "--quiet-follow", "--listen",
             str(self.port), *EXTRA, *args], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def get(self, path):
        try:
            with urllib.request.urlopen(
                    "http://127.0.0.1:%d%s" % (self.port, path),
                    timeout=30) as reply:
                return json.loads(reply.read())
        except OSError:
            return None

    def counter(self, name):
        metrics = self.get("/metrics.json") or []
        for m in metrics:
            if m["name"] == name:
                return m["value"]
        return 0

    def wait_for(self, name, value, timeout=600):
        deadline = time.monotonic() + timeout
        while self.counter(name) != value:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("%s never reached %d" % (name, value))
            time.sleep(0.01)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def many(tool, folder, files):
    for i in range(files):
        with open(os.path.join(folder, "f%05d.log" % i), "wb") as f:
            f.write(b"[metric:counter] one 1\n")
    start = time.monotonic()
    follower = Follower(tool, [os.path.join(folder, "*.log")])
    try:
        follower.wait_for("one", files)
        took = time.monotonic() - start
    finally:
        follower.stop()
    print("many: %d one-line files folded in %.2f s (target < 2 s)" % (
        files, took))


def trickle(tool, folder, files, rate, seconds):
    follower = Follower(tool, [os.path.join(folder, "*.log")])
    rng = random.Random(7)
    try:
        follower.wait_for("one", files)
        time.sleep(1)
        before = cpu_ns(follower.proc.pid)
        start = time.monotonic()
        written = 0
        while time.monotonic() - start < seconds:
            due = int((time.monotonic() - start) * rate)
            while written < due:
                path = os.path.join(folder, "f%05d.log" % rng.randrange(files))
                fd = os.open(path, os.O_WRONLY | os.O_APPEND)
                os.write(fd, b"[metric:counter] two 1\n")
                os.close(fd)
                written += 1
            time.sleep(0.001)
        elapsed = time.monotonic() - start
        used = cpu_ns(follower.proc.pid) - before
        follower.wait_for("two", written)
    finally:
        follower.stop()
    print("trickle: %d files, %d lines in %.1f s (%.0f/s): %.2f %% of a core "
          "(target < 5 %%)" % (files, written, elapsed, written / elapsed,
                               100 * used / (elapsed * 1e9)))


WRITER = r"""
import os, sys, time
path, count = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
line = b"[metric:counter] written 1\n"
write = os.write
start = time.monotonic()
for _ in range(count):
    write(fd, line)
print(time.monotonic() - start)
"""


def writer(tool, folder, count):
    def write(path):
        out = subprocess.run([sys.executable, "-c", WRITER, path, str(count)],
                             check=True, capture_output=True)
        return float(out.stdout)

    alone = write(os.path.join(folder, "alone.log"))
    log = os.path.join(folder, "followed.log")
    open(log, "wb").close()
    follower = Follower(tool, [log])
    try:
        time.sleep(0.5)
        before = cpu_ns(follower.proc.pid)
        followed = write(log)
        follower.wait_for("written", count)
        used = cpu_ns(follower.proc.pid) - before
    finally:
        follower.stop()
    print("writer: %d lines, one a write(2): %.2f s alone, %.2f s followed: "
          "%.2fx its speed alone (target >= 0.8x); the follower %.2f us of "
          "CPU a line" % (count, alone, followed, alone / followed,
                          used / 1e3 / count))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--writer-lines", type=int, default=1000000)
    parser.add_argument("--only", choices=("many", "trickle", "writer"))
    parser.add_argument("--extra", default="",
                        help="more options for metrics-tee, space-separated")
    args = parser.parse_args()
    EXTRA.extend(args.extra.split())
    folder = tempfile.mkdtemp()
    try:
        if args.only in (None, "many"):
            many(args.tool, folder, args.files)
        if args.only in (None, "trickle"):
            if args.only == "trickle":
                for i in range(args.files):
                    with open(os.path.join(folder, "f%05d.log" % i),
                              "wb") as f:
                        f.write(b"[metric:counter] one 1\n")
            trickle(args.tool, folder, args.files, args.rate, args.seconds)
        if args.only in (None, "writer"):
            sub = os.path.join(folder, "writer")
            os.mkdir(sub)
            writer(args.tool, sub, args.writer_lines)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
