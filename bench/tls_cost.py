#!/usr/bin/env python3
"""What --web-config costs metrics-tee: memory at rest, and scrape time over
TLS beside plain HTTP.

usage: tls_cost.py METRICS_TEE [--baseline OTHER_METRICS_TEE] [--names N]
                   [--rounds R]

Memory: starts `METRICS_TEE -q --listen 127.0.0.1:0` (and the same of
OTHER_METRICS_TEE, an older build, when given) with its input an open pipe
that has carried nothing, waits for it to listen, and reads VmRSS from
/proc/PID/status: the process at rest, as it waits for its first byte. The
same with --web-config serving TLS and basic auth. Each is the median of
five starts.

Scrapes: makes a test CA and a server certificate for 127.0.0.1 with
openssl, and a bcrypt hash (cost 10) with htpasswd, in a temporary folder;
starts three runs, each fed N metric lines (200 000 by default) naming a
different counter, their input left open so that the state stays
unchanged: plain HTTP, TLS, and TLS with basic auth. Once one scrape of
each holds all N series, it times R rounds (9 by default), the order of the
three turned about in each, of one curl process each fetching /metrics on
a new connection (`curl -w %{time_total}`: connecting, the handshake and
the whole body; `--cacert` for TLS, `-u` for basic auth, whose first check
is made before the rounds), and prints the least and the median of each,
and the ratios TLS / plain (target at most 1.3 by the median).
Exits 1 if a body lacks a series or the bodies differ.
"""

import argparse
import hashlib
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from concurrent_scrapes import memory, metric_lines

TLS_OVER_PLAIN = 1.3
TIMEOUT = 60.0
MIB = 1024.0 * 1024.0




class Run:
    """metrics-tee listening on a free port, its input an open pipe."""

    LISTENING = re.compile(rb"listening on (https?)://127\.0\.0\.1:(\d+)/")

    def __init__(self, tool, args=()):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [tool, "-q", "-o", os.devnull, "--listen", "127.0.0.1:0", *args],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=self.err)
        deadline = time.monotonic() + TIMEOUT
        while True:
            self.err.seek(0)
            found = self.LISTENING.search(self.err.read())
            if found:
                self.url = "%s://127.0.0.1:%s/metrics" % (
                    found.group(1).decode(), found.group(2).decode())
                return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.err.seek(0)
                raise SystemExit("metrics-tee did not listen: %r" %
                                 self.err.read())
            time.sleep(0.01)

    def feed(self, names):
        for chunk in metric_lines(names, labelled=False):
            self.proc.stdin.write(chunk)
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.err.close()


def at_rest(tool, args=()):
    """The median VmRSS, in bytes, of five runs waiting for their input."""
    readings = []
    for _ in range(5):
        run = Run(tool, args)
        time.sleep(0.3)  # the server's threads have started and settled
        readings.append(memory(run.proc.pid)[0])  # VmRSS
        run.stop()
    return statistics.median(readings)


def make_pki(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    path = lambda name: os.path.join(folder, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
            "/CN=bench CA", "-keyout", path("ca.key"), "-out", path("ca.pem"))
    openssl("req", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=server",
            "-keyout", path("server.key"), "-out", path("server.csr"))
    with open(path("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
            "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2",
            "-extfile", path("server.ext"), "-out", path("server.pem"))
    hashed = subprocess.run(["htpasswd", "-nbBC", "10", "bench", "secret"],
                            check=True, capture_output=True).stdout
    tls = ("tls_server_config:\n  cert_file: server.pem\n"
           "  key_file: server.key\n")
    with open(path("tls.yml"), "w") as f:
        f.write(tls)
    with open(path("auth.yml"), "w") as f:
        f.write(tls + "basic_auth_users:\n  bench: '%s'\n" %
                hashed.decode().strip().split(":", 1)[1])
    return path("ca.pem"), path("tls.yml"), path("auth.yml")


def scrape(url, args):
    """(seconds, digest of the body, series in it) of one curl fetch."""
    with tempfile.TemporaryFile() as body:
        result = subprocess.run(
            ["curl", "-sS", "--fail", "-w", "%{time_total}", "-o",
             "/dev/fd/%d" % body.fileno(), *args, url],
            stdout=subprocess.PIPE, pass_fds=(body.fileno(),),
            timeout=TIMEOUT, check=True)
        body.seek(0)
        data = body.read()
    return (float(result.stdout), hashlib.sha256(data).hexdigest(),
            data.count(b"\nseries_"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--baseline")
    parser.add_argument("--names", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=9)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        ca, tls, auth = make_pki(folder)

        print("== resident memory at rest (median of 5 starts)")
        plain = at_rest(options.tool)
        print("without --web-config: %.2f MiB" % (plain / MIB))
        if options.baseline:
            base = at_rest(options.baseline)
            print("baseline build:       %.2f MiB (this build %+.2f MiB)" %
                  (base / MIB, (plain - base) / MIB))
        print("--web-config, TLS and basic auth: %.2f MiB" %
              (at_rest(options.tool, ["--web-config", auth]) / MIB))

        kinds = {
            "plain HTTP": ((), ()),
            "TLS": (("--web-config", tls), ("--cacert", ca)),
            "TLS + basic auth": (("--web-config", auth),
                                 ("--cacert", ca, "-u", "bench:secret")),
        }
        runs = {}
        try:
            for kind, (args, _) in kinds.items():
                runs[kind] = Run(options.tool, args)
                runs[kind].feed(options.names)
            digests = set()
            for kind, (_, client) in kinds.items():
                deadline = time.monotonic() + TIMEOUT
                while True:
                    _, digest, series = scrape(runs[kind].url, client)
                    if series + 1 >= options.names:
                        break
                    if time.monotonic() > deadline:
                        raise SystemExit("%s: %d of %d series" %
                                         (kind, series, options.names))
                    time.sleep(0.2)
                digests.add(digest)
            times = {kind: [] for kind in kinds}
            order = list(kinds)
            for round_number in range(options.rounds):
                for kind in (order if round_number % 2 == 0 else
                             order[::-1]):
                    seconds, digest, _ = scrape(runs[kind].url,
                                                kinds[kind][1])
                    digests.add(digest)
                    times[kind].append(seconds)
        finally:
            for run in runs.values():
                run.stop()
        if len(digests) != 1:
            print("the bodies differ")
            return 1

    print("== one scrape of /metrics, %d names, %d rounds (curl)" %
          (options.names, options.rounds))
    print("| | least | median |")
    print("|---|---|---|")
    for kind, seconds in times.items():
        print("| %s | %.3f s | %.3f s |" % (kind, min(seconds),
                                            statistics.median(seconds)))
    worst = 0.0
    for kind in ("TLS", "TLS + basic auth"):
        least = min(times[kind]) / min(times["plain HTTP"])
        median = (statistics.median(times[kind]) /
                  statistics.median(times["plain HTTP"]))
        worst = max(worst, median)
        print("%s / plain HTTP: %.2f by the least, %.2f by the median" %
              (kind, least, median))
    print("target: at most %.1f by the median: %s" %
          (TLS_OVER_PLAIN, "met" if worst <= TLS_OVER_PLAIN else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
