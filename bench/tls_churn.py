#!/usr/bin/env python3
"""Connections that handshake over TLS and close at once, beside a scraper:
whether each closed connection frees its --max-connections place at once.

usage: tls_churn.py METRICS_TEE [--rate R] [--seconds S] [--names N]

Makes a test CA and a server certificate for 127.0.0.1 (see tls_cost.py),
starts `METRICS_TEE -q --listen 127.0.0.1:0 --web-config` serving TLS, fed
N metric lines (1 000 by default), and reads its resident memory at rest
(VmRSS). Then, for S seconds (20), eight threads connect, handshake and
close R times a second in all (200), while a scraper fetches /metrics over
TLS once a second with a timeout of 1 s. Prints the handshakes made and
refused, the scrapes answered and their longest time, and the resident
memory at rest, at the end of the churn and 3 s after it, with the ratio of
the last to rest (target: no handshake refused, every scrape answered
within 1 s, at most 1.5 times rest). Exits 1 when a target is missed.
"""

import argparse
import os
import socket
import ssl
import sys
import tempfile
import threading
import time

from concurrent_scrapes import memory
from tls_cost import Run, make_pki

MIB = 1024.0 * 1024.0
WORKERS = 8


def fetch(port, context, authorization=None, timeout=1.0):
    """(status, or None when it failed, and seconds) of one GET of /metrics
    over TLS on a connection of its own."""
    head = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if authorization:
        head += "Authorization: %s\r\n" % authorization
    started = time.monotonic()
    got = b""
    try:
        with socket.create_connection(("127.0.0.1", port),
                                      timeout=timeout) as s:
            with context.wrap_socket(s, server_hostname="127.0.0.1") as tls:
                tls.sendall((head + "\r\n").encode())
                while True:
                    piece = tls.recv(65536)
                    if not piece:
                        break
                    got += piece
    except (OSError, ssl.SSLError):
        return None, time.monotonic() - started
    status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/") else None
    return status, time.monotonic() - started


def scrape(port, context):
    """Seconds one GET of /metrics over TLS took, or None when it failed."""
    status, seconds = fetch(port, context)
    return seconds if status == 200 else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--rate", type=float, default=200)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--names", type=int, default=1000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        ca, tls_yml, _ = make_pki(folder)
        run = Run(args.tool, ["--web-config", tls_yml])
        run.feed(args.names)
        port = int(run.url.rsplit(":", 1)[1].split("/")[0])
        context = ssl.create_default_context(cafile=ca)
        time.sleep(0.5)
        rest = memory(run.proc.pid)[0]
        made, refused, scrapes = [0], [0], []
        lock = threading.Lock()
        end = time.monotonic() + args.seconds

        def churn(worker):
            step = WORKERS / args.rate
            due = time.monotonic() + worker * step / WORKERS
            while due < end:
                time.sleep(max(0.0, due - time.monotonic()))
                due += step
                try:
                    with socket.create_connection(("127.0.0.1", port),
                                                  timeout=5) as s:
                        with context.wrap_socket(
                                s, server_hostname="127.0.0.1"):
                            ok = True
                except (OSError, ssl.SSLError):
                    ok = False
                with lock:
                    made[0] += ok
                    refused[0] += not ok

        def scraper():
            while time.monotonic() < end:
                scrapes.append(scrape(port, context))
                time.sleep(max(0.0, 1 - (scrapes[-1] or 0)))

        threads = [threading.Thread(target=churn, args=(i,))
                   for i in range(WORKERS)]
        threads.append(threading.Thread(target=scraper))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        during = memory(run.proc.pid)[0]
        time.sleep(3)
        after = memory(run.proc.pid)[0]
        run.stop()
    answered = [s for s in scrapes if s is not None and s <= 1]
    print("handshakes made %d, refused %d (%.0f a second asked, %.0f s)" %
          (made[0], refused[0], args.rate, args.seconds))
    print("scrapes answered within 1 s: %d of %d, longest %.3f s" %
          (len(answered), len(scrapes),
           max((s for s in scrapes if s is not None), default=0)))
    print("resident memory: at rest %.2f MiB, at the end of the churn "
          "%.2f MiB, 3 s after %.2f MiB (%.2f times rest)" %
          (rest / MIB, during / MIB, after / MIB, after / rest))
    if refused[0] or len(answered) != len(scrapes) or after > 1.5 * rest:
        sys.exit(1)


if __name__ == "__main__":
    main()
