#!/usr/bin/env python3
"""A flood of wrong passwords beside a scraper whose password is
remembered: whether bcrypt can starve the scrapes.

usage: password_flood.py METRICS_TEE [--flooders F] [--seconds S]
                         [--names N] [--prometheus]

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

With --prometheus the scraper is a Prometheus server (`prometheus` on the
PATH) scraping every second with a timeout of 1 s, over TLS with the CA and
the credentials; once its first scrape is up, the flood runs, and the
least `up` and the longest `scrape_duration_seconds` over the flood are
read from its API (target: `up` 1 throughout, every scrape under 0.5 s).
"""

import argparse
import base64
import collections
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from tls_churn import fetch
from tls_cost import Run, make_pki


class Prometheus:
    """A Prometheus server scraping `url` every second over TLS with basic
    auth, its files in `folder`."""

    def __init__(self, url, folder, ca):
        target = url.split("//", 1)[1].split("/", 1)[0]
        with open(os.path.join(folder, "password"), "w") as f:
            f.write("secret")
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: tee\n"
                    "    scheme: https\n    tls_config:\n"
                    "      ca_file: %s\n    basic_auth:\n"
                    "      username: bench\n      password_file: %s\n"
                    "    static_configs:\n      - targets: ['%s']\n" %
                    (ca, os.path.join(folder, "password"), target))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(folder, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port,
             "--log.level=warn"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while self.query("max(up)") != 1:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("Prometheus did not scrape metrics-tee")
            time.sleep(0.5)

    def query(self, expression):
        """The one value `expression` gives now, or None."""
        url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (
            self.port, urllib.parse.quote(expression))
        try:
            with urllib.request.urlopen(url, timeout=5) as reply:
                result = json.load(reply)["data"]["result"]
        except (OSError, ValueError, KeyError):
            return None
        return float(result[0]["value"][1]) if result else None

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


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
    parser.add_argument("--prometheus", action="store_true")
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
        prometheus = Prometheus(run.url, folder, ca) if args.prometheus \
            else None
        end = time.monotonic() + args.seconds

        def flooder():
            while time.monotonic() < end:
                status = fetch(port, context, wrong, 10)[0]
                with lock:
                    flood[status] += 1

        def scraper():
            if prometheus:
                return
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
        if prometheus:
            window = "[%ds]" % int(elapsed)
            least_up = prometheus.query("min_over_time(up%s)" % window)
            longest = prometheus.query(
                "max_over_time(scrape_duration_seconds%s)" % window)
            count = prometheus.query("count_over_time(up%s)" % window)
            prometheus.stop()
        run.stop()
    print("flood: %d requests from %d threads in %.0f s, statuses %s" %
          (sum(flood.values()), args.flooders, elapsed,
           dict(sorted(flood.items(), key=str))))
    if prometheus:
        print("Prometheus: %d scrapes, least up %s, longest scrape %s s" %
              (count or 0, least_up, longest))
        missed = least_up != 1 or longest is None or longest >= 0.5
    else:
        answered = [s for status, s in scrapes if status == 200 and s < 0.5]
        times = [s for _, s in scrapes]
        print("scrapes answered 200 under 0.5 s: %d of %d, median %.3f s, "
              "longest %.3f s" % (len(answered), len(scrapes),
                                  statistics.median(times), max(times)))
        missed = len(answered) != len(scrapes)
    print("server CPU: %.1f s in %.0f s, %.2f of %d CPUs" %
          (cpu, elapsed, cpu / elapsed, os.cpu_count()))
    if missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
