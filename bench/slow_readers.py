#!/usr/bin/env python3
"""What clients that ask for /metrics and then read nothing cost the run,
over plain HTTP and over TLS.

usage: slow_readers.py METRICS_TEE [--readers R] [--names N]

Makes a test CA and a server certificate for 127.0.0.1 (see tls_cost.py)
and, for plain HTTP and then TLS, starts `METRICS_TEE -q --listen
127.0.0.1:0` (with `--web-config` serving TLS for the second) fed N metric
lines (100 000 by default, a body of about 12 MiB), reads its resident
memory (VmRSS) at rest, opens R connections (400) with a receive buffer of
4 KiB, each sending one GET of /metrics and reading nothing, and reads the
resident memory again 3 s later, when each response has filled what the
kernel holds for it. Prints both, what each reader costs beyond rest, and
the ratio of TLS to plain HTTP (target: at most 1.5).
"""

import argparse
import socket
import ssl
import sys
import tempfile
import time

from concurrent_scrapes import memory
from tls_cost import Run, make_pki

MIB = 1024.0 * 1024.0


def readers_cost(tool, args, names, count, context):
    """(resident bytes at rest, with `count` readers holding responses)."""
    run = Run(tool, args)
    run.feed(names)
    port = int(run.url.rsplit(":", 1)[1].split("/")[0])
    time.sleep(1)
    rest = memory(run.proc.pid)[0]
    held = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            if context:
                s = context.wrap_socket(s, server_hostname="127.0.0.1")
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            held.append(s)
        time.sleep(3)
        loaded = memory(run.proc.pid)[0]
    finally:
        for s in held:
            s.close()
        run.stop()
    return rest, loaded


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--readers", type=int, default=400)
    parser.add_argument("--names", type=int, default=100000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        ca, tls_yml, _ = make_pki(folder)
        costs = {}
        for mode, extra, context in (
                ("plain HTTP", [], None),
                ("TLS", ["--web-config", tls_yml],
                 ssl.create_default_context(cafile=ca))):
            rest, loaded = readers_cost(args.tool, extra, args.names,
                                        args.readers, context)
            costs[mode] = loaded - rest
            print("%-10s at rest %.1f MiB, with %d readers %.1f MiB "
                  "(%.0f KiB a reader)" % (mode, rest / MIB, args.readers,
                                            loaded / MIB,
                                            (loaded - rest) / args.readers
                                            / 1024))
    ratio = costs["TLS"] / max(costs["plain HTTP"], 1)
    print("TLS / plain HTTP beyond rest: %.2f (target at most 1.5)" % ratio)
    if ratio > 1.5:
        sys.exit(1)


if __name__ == "__main__":
    main()
