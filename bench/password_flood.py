#!/usr/bin/env python3
"""A flood of wrong passwords beside a scraper whose password is
remembered: whether bcrypt can starve the scrapes.

usage: password_flood.py METRICS_TEE [--flooders F] [--seconds S]
                         [--names N]

Makes a test CA, a server certificate for 127.0.0.1 and a bcrypt hash of
cost 10 (see tls_cost.py), and starts `METRICS_TEE -q --listen
127.0.0.1:0 --web-config` serving TLS with basic auth, fed N metric lines
(1 000 by default). The scraper's password is checked once; then, for S
seconds (20), F threads (64 by default) each send requests with a wrong
password over TLS, one connection each, as fast as they are answered,
while the scraper (a curl process) fetches /metrics once a second with a
timeout of 1 s.
Prints the flood's requests and their statuses, the scrapes answered, the
median and longest scrape, and the CPU time the server used (user and
system, from /proc/PID/stat) as a share of the machine's CPUs (target:
every scrape answered, each under 0.5 s). Exits 1 when a target is missed.
"""

import argparse
import base64
import collections
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from tls_churn import fetch
from tls_cost import Run, make_pki


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--flooders", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--names", type=int, default=1000)
    args = parser.parse_args()
    right = "Basic " + base64.b64encode(b"bench:secret").decode()
    wrong = "Basic " + base64.b64encode(b"bench:wrong").decode()
    with tempfile.TemporaryDirectory() as folder:
        ca, _, auth_yml = make_pki(folder)
        run = Run(args.tool, ["--web-config", auth_yml])
        run.feed(args.names)
        port = int(run.url.rsplit(":", 1)[1].split("/")[0])
        context = ssl.create_default_context(cafile=ca)
        if fetch(port, context, right, 5)[0] != 200:
            raise SystemExit("the scraper's password was refused")
        flood = collections.Counter()
        scrapes = []
        lock = threading.Lock()
        end = time.monotonic() + args.seconds

        def flooder():
            while time.monotonic() < end:
                status = fetch(port, context, wrong, 10)[0]
                with lock:
                    flood[status] += 1

        def scraper():
            # curl, a process of its own: a thread here would wait for the
            # flooders' turns at the interpreter.
            while time.monotonic() < end:
                result = subprocess.run(
                    ["curl", "-sS", "-o", os.devnull, "-w",
                     "%{http_code} %{time_total}", "--max-time", "1",
                     "--cacert", ca, "-H", "Authorization: " + right,
                     run.url], capture_output=True, text=True)
                code, seconds = result.stdout.split()
                scrapes.append((int(code), float(seconds)))
                time.sleep(max(0.0, 1 - float(seconds)))

        cpu_before = cpu_seconds(run.proc.pid)
        started = time.monotonic()
        threads = [threading.Thread(target=flooder)
                   for _ in range(args.flooders)]
        threads.append(threading.Thread(target=scraper))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - started
        cpu = cpu_seconds(run.proc.pid) - cpu_before
        run.stop()
    answered = [s for status, s in scrapes if status == 200 and s < 0.5]
    times = [s for _, s in scrapes]
    print("flood: %d requests from %d threads in %.0f s, statuses %s" %
          (sum(flood.values()), args.flooders, elapsed,
           dict(sorted(flood.items(), key=str))))
    print("scrapes answered 200 under 0.5 s: %d of %d, median %.3f s, "
          "longest %.3f s" % (len(answered), len(scrapes),
                              statistics.median(times), max(times)))
    print("server CPU: %.1f s in %.0f s, %.2f of %d CPUs" %
          (cpu, elapsed, cpu / elapsed, os.cpu_count()))
    if len(answered) != len(scrapes):
        sys.exit(1)


if __name__ == "__main__":
    main()
