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
while the scraper fetches /metrics once a second with a timeout of 1 s.
Prints the flood's requests and their statuses, the scrapes answered, the
median and longest scrape, and the CPU time the server used (user and
system, from /proc/PID/stat) as a share of the machine's CPUs (target:
every scrape answered, each under 0.5 s). Exits 1 when a target is missed.
"""

import argparse
import base64
import collections
import os
import socket
import ssl
import statistics
import sys
import tempfile
import threading
import time

from tls_cost import Run, make_pki


def get(port, context, authorization, timeout):
    """(status or None, seconds) of one GET of /metrics over TLS."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port),
                                      timeout=timeout) as s:
            with context.wrap_socket(s, server_hostname="127.0.0.1") as tls:
                tls.sendall(("GET /metrics HTTP/1.1\r\nHost: x\r\n"
                             "Authorization: %s\r\nConnection: close\r\n\r\n"
                             % authorization).encode())
                got = b""
                while True:
                    piece = tls.recv(65536)
                    if not piece:
                        break
                    got += piece
    except (OSError, ssl.SSLError):
        return None, time.monotonic() - started
    status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/") else None
    return status, time.monotonic() - started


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
        if get(port, context, right, 5)[0] != 200:
            raise SystemExit("the scraper's password was refused")
        flood = collections.Counter()
        scrapes = []
        lock = threading.Lock()
        end = time.monotonic() + args.seconds

        def flooder():
            while time.monotonic() < end:
                status = get(port, context, wrong, 10)[0]
                with lock:
                    flood[status] += 1

        def scraper():
            while time.monotonic() < end:
                status, seconds = get(port, context, right, 1)
                scrapes.append((status, seconds))
                time.sleep(max(0.0, 1 - seconds))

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
