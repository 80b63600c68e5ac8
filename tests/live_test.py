"""Tests of metrics-tee's live output: the HTTP endpoint (--listen),
snapshots at intervals and on SIGUSR1, --push and --linger, against real
Prometheus, Pushgateway and node exporter servers.

Run by ctest, which passes the binary's path in the METRICS_TEE environment
variable; a class name on the command line runs that class alone. Every
server is started here on 127.0.0.1 with a free port, waited for, and killed
by its process id when the test ends.
"""

import concurrent.futures
import http.client
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import (PATIENCE, TOOL, Peer, Tool, decode_snapshots,
                     free_port, get_or_none, ipv6_loopback_refusal,
                     json_snapshots, labels_of, localhost_refusal,
                     namespace_refusal, needs, parse_exposition,
                     prometheus_scraping,
                     promtool_check, raw_exchange, read_file, read_json_file,
                     request, run, wait_until, where_it_breaks)

SAMPLE = (
    b"starting\n"
    b"[metric:counter] requests 1\n"
    b"[metric:gauge] temp 20.5\n"
    b"[metric:counter] requests 2\n"
    b"[metric:counter] requests\n"  # marked, but malformed
    b"done\n"
)
SAMPLE_SERIES = {"requests_total": 3.0, "temp": 20.5}
PROMETHEUS_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def pushgateway():
    return Peer(lambda port: [
        "prometheus-pushgateway", "--web.listen-address=127.0.0.1:%d" % port,
        "--persistence.file=", "--log.level=warn"], "/-/ready")


def gateway_series(gateway, family):
    """{frozenset of labels: value} of `family` in the gateway's /metrics."""
    samples, _ = parse_exposition(gateway.get("/metrics"))
    found = {}
    for series, value in samples.items():
        name, labels = labels_of(series)
        if name == family:
            found[frozenset(labels.items())] = value
    return found


class Endpoint(unittest.TestCase):
    """The HTTP endpoint checked with plain HTTP clients."""

    def test_routes_serve_the_snapshot_in_each_format(self):
        references = {}
        for fmt in ("prometheus", "json"):
            references[fmt] = run(["-q", "-f", fmt], SAMPLE).stderr
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            # Nothing yet: an empty page, whose end the client can tell
            # without waiting for the connection to close.
            self.assertEqual(request(port, "/metrics", timeout=2)[::2],
                             (200, b""))
            tool.write(SAMPLE)  # the input stays open
            wait_until("the sample in /metrics", lambda: get_or_none(
                port, "/metrics") == references["prometheus"])
            cases = [
                ("/metrics", PROMETHEUS_TYPE, references["prometheus"]),
                ("/metrics?ignored=1", PROMETHEUS_TYPE,
                 references["prometheus"]),
                ("/metrics.json", "application/json", references["json"]),
            ]
            for path, content_type, body in cases:
                with self.subTest(path=path):
                    status, headers, got = request(port, path)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["Content-Type"], content_type)
                    self.assertEqual(got, body)

            status, headers, page = request(port, "/")
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("text/html"))
            for link in (b'href="metrics"', b'href="metrics.json"'):
                self.assertIn(link, page)

            status, headers, got = request(port, "/status.json")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "application/json")
            counts = json.loads(got)
            self.assertEqual(
                (counts["lines_read"], counts["metric_lines"],
                 counts["malformed_lines"], counts["input_ended"]),
                (6, 3, 1, False))
            tool.end_input()
            self.assertEqual(tool.wait(), 0, tool.stderr)

    def test_other_paths_and_methods(self):
        cases = [
            ("GET", "/nothing", 404), ("GET", "/metrics/", 404),
            ("GET", "/metricsx", 404), ("GET", "/status.json/x", 404),
            ("POST", "/nothing", 404),
            ("POST", "/metrics", 405), ("PUT", "/metrics", 405),
            ("DELETE", "/metrics.json", 405), ("PATCH", "/", 405),
            ("OPTIONS", "/status.json", 405),
        ]
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            for method, path, want in cases:
                with self.subTest(method=method, path=path):
                    status, headers, _ = request(port, path, method)
                    self.assertEqual(status, want)
                    if want == 405:
                        allowed = {m.strip() for m in
                                   headers["Allow"].split(",")}
                        self.assertEqual(allowed, {"GET", "HEAD"})
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_health_and_readiness_as_exporters_answer_them(self):
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            # Serving, but no line read yet: healthy and not ready.
            self.assertEqual(request(port, "/-/healthy")[0], 200)
            status, headers, _ = request(port, "/-/ready")
            self.assertEqual(status, 503)
            self.assertTrue(headers["Content-Type"].startswith("text/plain"))
            self.assertEqual(request(port, "/-/ready", "HEAD")[0], 503)
            tool.write(b"no metric yet\n")
            wait_until("ready after the first line",
                       lambda: request(port, "/-/ready")[0] == 200)
            self.assertEqual(request(port, "/-/healthy")[0], 200)
            self.assertEqual(request(port, "/-/ready", "POST")[0], 405)
            tool.end_input()
            self.assertEqual(tool.wait(), 0, tool.stderr)
        # An input that ends without a line is a snapshot too.
        with Tool(["-q", "--listen", "0", "--linger", "30"]) as tool:
            port = tool.port()
            tool.end_input()
            wait_until("ready once the input ended",
                       lambda: request(port, "/-/ready")[0] == 200)

    def test_head_sends_the_headers_without_a_body(self):
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(SAMPLE)
            wait_until("the sample", lambda: b"temp" in (
                get_or_none(port, "/metrics") or b""))
            for path in ("/", "/metrics", "/metrics.json", "/status.json"):
                with self.subTest(path=path):
                    _, get_headers, body = request(port, path)
                    reply = raw_exchange(
                        port, b"HEAD %s HTTP/1.1\r\nHost: x\r\n"
                        b"Connection: close\r\n\r\n" % path.encode())
                    head, _, rest = reply.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                    self.assertEqual(rest, b"")
                    headers = dict(
                        line.split(": ", 1) for line in
                        head.decode().split("\r\n")[1:])
                    # Framed as the GET reply is: by its length or chunked.
                    for name in ("Content-Type", "Transfer-Encoding"):
                        self.assertEqual(headers.get(name),
                                         get_headers.get(name))
                    length = get_headers.get("Content-Length")
                    self.assertEqual(length is None,
                                     "Content-Length" not in headers)
                    if length and path != "/status.json":  # uptime moves
                        self.assertEqual(int(headers["Content-Length"]),
                                         len(body))
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_requests_on_one_connection(self):
        inner = b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            # Sent at once: answered in turn.
            (b"GET /metrics.json HTTP/1.1\r\nHost: x\r\n\r\n"
             b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
             b"HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
             [b"200", b"404", b"200"]),
            # A body is not read, so nothing after it is taken for a request.
            (b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
             b"%s" % (len(inner), inner), [b"200"]),
            (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
             b"%s" % (len(inner), inner), [b"405"]),
        ]
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            for data, statuses in cases:
                with self.subTest(data=data[:40]):
                    reply = raw_exchange(port, data)
                    self.assertEqual(
                        re.findall(rb"^HTTP/1\.1 (\d+) ", reply, re.M),
                        statuses, reply)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_range_requests_get_the_whole_snapshot(self):
        # The snapshot changes between requests, so parts of it cannot be
        # put together: a Range header is ignored.
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(SAMPLE)
            whole = wait_until("the sample", lambda: (
                b"temp" in (get_or_none(port, "/metrics") or b"")
                and get_or_none(port, "/metrics")))
            for ranges in ("bytes=0-9", "bytes=0-1,3-4", "bytes=-5",
                           "bytes=" + ",".join("%d-%d" % (i, i)
                                               for i in range(60))):
                with self.subTest(range=ranges[:20]):
                    status, headers, body = request(
                        port, "/metrics", headers={"Range": ranges})
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["Content-Type"],
                                     PROMETHEUS_TYPE)
                    self.assertNotIn("Content-Range", headers)
                    self.assertEqual(headers["Accept-Ranges"], "none")
                    self.assertEqual(body, whole)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_requests_that_are_too_large_are_refused(self):
        # A request line too long to keep may also be cut off unanswered.
        cases = [
            (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: %s\r\n\r\n"
             % (b"a" * 65536), (400, 431)),
            (b"GET /metrics HTTP/1.1\r\nHost: x\r\n%s\r\n"
             % b"".join(b"X-%d: 1\r\n" % i for i in range(5000)), (400, 431)),
            (b"GET /metrics?%s HTTP/1.1\r\nHost: x\r\n\r\n"
             % (b"a" * 65536), (400, 414, 431, None)),
        ]
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            for data, statuses in cases:
                with self.subTest(size=len(data)):
                    reply = raw_exchange(port, data)
                    status = int(reply.split(b" ", 2)[1]) if reply else None
                    self.assertIn(status, statuses)
            # And it still serves.
            self.assertEqual(request(port, "/metrics")[0], 200)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_a_head_that_trickles_in_is_cut_off(self):
        # Each header line comes well within the read timeout, but the head
        # as a whole never ends.
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\n")
                deadline = time.monotonic() + 20
                reply = b""
                try:
                    while time.monotonic() < deadline:
                        s.sendall(b"X-Slow: 1\r\n")
                        ready, _, _ = select.select([s], [], [], 0.5)
                        if ready:
                            reply = s.recv(1 << 16)
                            break
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertLess(time.monotonic(), deadline, "still open")
                if reply:
                    self.assertEqual(int(reply.split(b" ", 2)[1]), 400)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_clients_that_hang_do_not_hold_the_exit(self):
        # More silent clients than connection threads, one that stops in the
        # middle of its request, and one that asks for a snapshot of many
        # megabytes and never reads it.
        names = b"".join(b"[metric:counter] name_of_a_series_%06d 1\n" % i
                         for i in range(100000))
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(names)
            wait_until("the names", lambda: json.loads(get_or_none(
                port, "/status.json") or b'{"metric_lines": 0}')
                ["metric_lines"] == 100000)
            hanging = [socket.create_connection(("127.0.0.1", port))
                       for _ in range(20)]
            try:
                hanging[0].sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
                hanging[1].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                      4096)
                hanging[1].sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(0.2)  # all of them are in the server
                tool.end_input()
                # The connection timeouts are a few seconds; waiting for the
                # hung clients in turn would take minutes.
                self.assertEqual(tool.wait(timeout=20), 0, tool.stderr)
            finally:
                for s in hanging:
                    s.close()

    def test_a_port_in_use_stops_the_run_before_it_reads(self):
        with socket.socket() as taken, tempfile.TemporaryDirectory() as d:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            out = os.path.join(d, "m.prom")
            for address in (str(port), "127.0.0.1:%d" % port):
                with self.subTest(address=address):
                    result = run(["--listen", address, "-o", out], SAMPLE)
                    self.assertEqual(result.returncode, 1)
                    self.assertRegex(
                        result.stderr,
                        rb"^metrics-tee: cannot listen on 127\.0\.0\.1:%d: "
                        rb".+\n$" % port)
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(os.listdir(d), [])

    def test_an_unknown_host_stops_the_run_before_it_reads(self):
        # In a network namespace of its own, with no way out, so that the
        # name lookup sends nothing off this machine.
        needs(self, namespace_refusal)
        result = subprocess.run(
            ["unshare", "--map-root-user", "--net", TOOL,
             "--listen", "no-such-host.invalid:9123"], input=SAMPLE,
            capture_output=True, timeout=PATIENCE)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, rb"^metrics-tee: cannot listen on "
                         rb"no-such-host\.invalid:9123: .+\n$")
        self.assertEqual(result.stdout, b"")

    def test_listen_addresses(self):
        cases = [
            # --listen, the host it shows, what the system must grant
            ("0", "127.0.0.1", ()),
            ("127.0.0.1:0", "127.0.0.1", ()),
            ("localhost:0", "localhost", (localhost_refusal,)),
            ("[::1]:0", "[::1]", (ipv6_loopback_refusal,)),
        ]
        for address, shown, probes in cases:
            with self.subTest(address=address):
                needs(self, *probes)
                with Tool(["-q", "--listen", address]) as tool:
                    port = tool.port()
                    self.assertIn(b"listening on http://%s:%d/metrics\n" %
                                  (shown.encode(), port), tool.stderr)
                    host = shown.strip("[]")
                    self.assertEqual(request(port, "/", host=host)[0], 200)
                    tool.end_input()
                    self.assertEqual(tool.wait(), 0)

    def test_a_port_after_a_colon_listens_on_every_address(self):
        with Tool(["-q", "--listen", ":0"]) as tool:
            port = tool.port()
            self.assertRegex(tool.stderr, rb"listening on http://"
                             rb"(\[::\]|0\.0\.0\.0):%d/metrics\n" % port)
            self.assertEqual(request(port, "/", host="127.0.0.1")[0], 200)
            if b"[::]" in tool.stderr and ipv6_loopback_refusal() is None:
                self.assertEqual(request(port, "/", host="::1")[0], 200)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_bad_listen_addresses_are_usage_errors(self):
        for address in ("", "x", "65536", "-1", "127.0.0.1:", ":", ":x",
                        ":65536", "::1:9123", "[::1]", "[::1]9123", "[]:9123",
                        "127.0.0.1:12a"):
            with self.subTest(address=address):
                result = run(["--listen", address], SAMPLE)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"bad --listen '%s'" % address.encode(),
                              result.stderr)
                self.assertEqual(result.stdout, b"")


class Peers(unittest.TestCase):
    """Real Prometheus, Pushgateway and node exporter servers."""

    def test_prometheus_scrapes_while_input_flows(self):
        with Tool(["-q", "--listen", "127.0.0.1:0"]) as tool, \
                tempfile.TemporaryDirectory() as d:
            target = tool.port()
            with prometheus_scraping(target, d) as prom:

                def query(expression):
                    body = prom.get("/api/v1/query?" + urllib.parse.urlencode(
                        {"query": expression}))
                    return {tuple(sorted(r["metric"].items())): r["value"][1]
                            for r in json.loads(body)["data"]["result"]}

                def values():
                    return (query('requests_total{job="tee"}'),
                            query('temp{job="tee"}'))

                labels = (("__name__", "requests_total"),
                          ("instance", "127.0.0.1:%d" % target),
                          ("job", "tee"))
                temp = (("__name__", "temp"),) + labels[1:]
                tool.write(b"[metric:counter] requests 5\n"
                           b"[metric:gauge] temp 21.5\n")
                want = ({labels: "5"}, {temp: "21.5"})
                wait_until("the first values in Prometheus",
                           lambda: values() == want, pause=0.2)
                tool.write(b"[metric:counter] requests 3\n"
                           b"[metric:gauge] temp -4\n")
                want = ({labels: "8"}, {temp: "-4"})
                wait_until("the second values in Prometheus",
                           lambda: values() == want, pause=0.2)
                self.assertIsNone(tool.proc.poll())  # input still open

                targets = json.loads(prom.get("/api/v1/targets"))
                [active] = targets["data"]["activeTargets"]
                self.assertEqual((active["health"], active["lastError"]),
                                 ("up", ""))
                # Scraped as OpenMetrics, whose counter family is named
                # without the _total its samples carry.
                metadata = json.loads(prom.get(
                    "/api/v1/metadata?metric=requests"))["data"]
                self.assertEqual(metadata["requests"][0]["type"], "counter")
            tool.end_input()
            self.assertEqual(tool.wait(), 0, tool.stderr)

    def test_prometheus_reads_the_build_info_of_self_metrics(self):
        with Tool(["-q", "--self-metrics", "--listen", "127.0.0.1:0"]) as tool, \
                tempfile.TemporaryDirectory() as d:
            target = tool.port()
            tool.write(b"[metric:counter] requests 1\n")
            with prometheus_scraping(target, d) as prom:

                def build_info():
                    body = prom.get("/api/v1/query?" + urllib.parse.urlencode(
                        {"query": 'metrics_tee_build_info{job="tee"}'}))
                    return json.loads(body)["data"]["result"]

                [series] = wait_until("the build info in Prometheus",
                                      build_info, pause=0.2)
                self.assertEqual(series["value"][1], "1")
                labels = series["metric"]
                version = subprocess.run(
                    [TOOL, "--version"], capture_output=True,
                    timeout=PATIENCE).stdout.decode()
                self.assertIn(" %s" % labels["version"], version)
                # The revision --version names.
                self.assertIn("\nrevision: %s\n" % labels["revision"], version)
                self.assertRegex(labels["compiler"], r"^(gcc|clang) \d")
                metadata = json.loads(prom.get(
                    "/api/v1/metadata?metric=metrics_tee_build_info"))["data"]
                self.assertEqual(
                    metadata["metrics_tee_build_info"][0]["type"], "gauge")
            tool.end_input()
            self.assertEqual(tool.wait(), 0, tool.stderr)

    def test_pushgateway_keeps_the_grouping_key_and_replaces_the_group(self):
        with pushgateway() as gateway:
            url = ("http://127.0.0.1:%d/metrics/job/nightly/instance/db1/"
                   "stage/load" % gateway.port)
            key = {("job", "nightly"), ("instance", "db1"), ("stage", "load")}
            result = run(["-q", "--push", url], SAMPLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(gateway_series(gateway, "requests_total"),
                             {frozenset(key): 3.0})
            self.assertEqual(gateway_series(gateway, "temp"),
                             {frozenset(key): 20.5})
            self.assertEqual(
                list(gateway_series(gateway, "push_failure_time_seconds")
                     .values()), [0.0])

            # A second push to the same key replaces the whole group.
            result = run(["-q", "--push", url], b"[metric:gauge] other 1\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(gateway_series(gateway, "requests_total"), {})
            self.assertEqual(gateway_series(gateway, "other"),
                             {frozenset(key): 1.0})

    def test_pushgateway_gets_a_push_at_every_interval(self):
        with pushgateway() as gateway:
            url = "http://127.0.0.1:%d/metrics/job/stream" % gateway.port
            key = frozenset({("job", "stream"), ("instance", "")})
            with Tool(["-q", "--push", url, "--interval", "0.2"]) as tool:
                tool.write(b"[metric:counter] ticks 1\n")
                wait_until("the first push", lambda: gateway_series(
                    gateway, "ticks_total") == {key: 1.0})
                tool.write(b"[metric:counter] ticks 1\n")
                wait_until("the second push", lambda: gateway_series(
                    gateway, "ticks_total") == {key: 2.0})
                self.assertIsNone(tool.proc.poll())
                tool.end_input()
                self.assertEqual(tool.wait(), 0, tool.stderr)

    def test_pushgateway_refusal_is_reported(self):
        # The gateway refuses a family whose type differs from the same
        # family in another group.
        with pushgateway() as gateway, tempfile.TemporaryDirectory() as d:
            base = "http://127.0.0.1:%d/metrics/job/" % gateway.port
            result = run(["-q", "--push", base + "a"],
                         b"[metric:counter] hits 1\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            data = b"[metric:gauge] hits_total 2\nnot a metric\n"
            out = os.path.join(d, "m.json")
            result = run(["-f", "json", "-o", out, "--push", base + "b"],
                         data)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(
                result.stderr,
                rb"^metrics-tee: push to %s failed: status 400: .*"
                rb"hits_total.*\n$" % re.escape(base + "b").encode())
            self.assertEqual(result.stdout, data)
            self.assertEqual(read_json_file(out), {"hits_total": 2})

    def test_textfile_collector_reads_the_interval_file(self):
        with tempfile.TemporaryDirectory() as d, \
                Tool(["-q", "-f", "prometheus", "-o",
                      os.path.join(d, "tee.prom"), "--interval", "0.2"]) \
                as tool, \
                Peer(lambda port: [
                    "prometheus-node-exporter",
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + d,
                    "--web.disable-exporter-metrics",
                    "--web.listen-address=127.0.0.1:%d" % port,
                    "--log.level=warn"], "/metrics") as exporter:
            stop = threading.Event()

            def feed():
                while not stop.is_set():
                    tool.write(b"[metric:counter] ticks 1\n"
                               b"[metric:gauge] phase 0.5\n")
                    time.sleep(0.005)

            feeder = threading.Thread(target=feed)
            feeder.start()
            try:
                seen, scrapes = [], 0
                deadline = time.monotonic() + PATIENCE
                while ((scrapes < 100 or len(set(seen)) < 8) and
                       time.monotonic() < deadline):
                    samples, _ = parse_exposition(exporter.get("/metrics"))
                    scrapes += 1
                    self.assertEqual(samples.get("node_textfile_scrape_error"),
                                     0.0, (samples, exporter.output()))
                    if "ticks_total" in samples:
                        self.assertEqual(samples["phase"], 0.5)
                        seen.append(samples["ticks_total"])
                    time.sleep(0.01)
            finally:
                stop.set()
                feeder.join()
            self.assertGreaterEqual(len(set(seen)), 8, "rewrites seen")
            self.assertEqual(seen, sorted(seen))
            tool.end_input()
            self.assertEqual(tool.wait(), 0, tool.stderr)
            self.assertEqual(os.listdir(d), ["tee.prom"])


class Push(unittest.TestCase):
    """Pushes that fail leave the copy and the file whole."""

    def test_a_gateway_that_is_down(self):
        port = free_port()  # nothing listens there
        url = "http://127.0.0.1:%d/metrics/job/x" % port
        data = SAMPLE * 20000
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "m.json")
            for extra in ([], ["--interval", "0.05"]):
                with self.subTest(extra=extra):
                    result = run(["-f", "json", "-o", out, "--push", url,
                                  *extra], data)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(b"metrics-tee: push to %s failed: "
                                  % url.encode(), result.stderr)
                    self.assertTrue(result.stdout == data, "copy differs")
                    self.assertEqual(read_json_file(out),
                                     {"requests": 60000, "temp": 20.5})

    def test_a_gateway_that_never_answers_does_not_stall_the_copy(self):
        # A listening socket that accepts nothing: each push waits.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(64)
            url = "http://127.0.0.1:%d/metrics/job/x" % silent.getsockname()[1]
            with Tool(["--push", url, "--interval", "0.1"],
                      stdout=subprocess.PIPE) as tool:
                out = tool.proc.stdout.fileno()
                for i in range(20):
                    line = b"[metric:counter] c %d\n" % i
                    tool.write(line)
                    copied = b""
                    while len(copied) < len(line):
                        copied += os.read(out, 100)
                    self.assertEqual(copied, line)
                    time.sleep(0.05)
                silent.close()  # the waiting pushes now fail
                tool.end_input()
                while os.read(out, 1 << 16):
                    pass
                self.assertEqual(tool.wait(), 1)
        self.assertIn(b"metrics-tee: push to %s failed: " % url.encode(),
                      tool.stderr)


class Snapshots(unittest.TestCase):
    """--interval, SIGUSR1 and --linger."""

    def test_interval_to_standard_error(self):
        with Tool(["-q", "-f", "json", "--interval", "0.1"]) as tool:
            tool.write(b"[metric:counter] c 1\n")
            wait_until("a snapshot with c 1", lambda: {"c": 1} in
                       json_snapshots(tool.stderr))
            tool.write(b"[metric:counter] c 2\n")
            wait_until("a snapshot with c 3", lambda: {"c": 3} in
                       json_snapshots(tool.stderr))
            # Written at every interval, changed or not.
            wait_until("more snapshots", lambda: json_snapshots(
                tool.stderr)[-3:] == [{"c": 3}] * 3)
            self.assertIsNone(tool.proc.poll())
            tool.end_input()
            self.assertEqual(tool.wait(), 0)
            # The first may come before the line is folded; none goes back.
            counts = [s.get("c", 0) for s in json_snapshots(tool.stderr)]
            self.assertEqual(counts, sorted(counts))
            self.assertEqual(counts[-1], 3)

    def test_interval_to_a_file(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "m.json")
            with Tool(["-q", "-f", "json", "-o", out, "--interval", "0.1"]) \
                    as tool:
                tool.write(b"[metric:counter] c 1\n")
                wait_until("c 1 in the file",
                           lambda: read_json_file(out) == {"c": 1})
                tool.write(b"[metric:gauge] g 7\n")
                wait_until("g 7 in the file",
                           lambda: read_json_file(out) == {"c": 1, "g": 7})
                self.assertIsNone(tool.proc.poll())
                tool.end_input()
                self.assertEqual(tool.wait(), 0, tool.stderr)
                self.assertEqual(tool.stderr, b"")
            self.assertEqual(os.listdir(d), ["m.json"])

    def test_sigusr1_writes_the_snapshot_and_the_run_goes_on(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "m.json")
            for where in (["-o", out], []):
                with self.subTest(where=where), \
                        Tool(["-f", "json", *where],
                             stdout=subprocess.PIPE) as tool:

                    def snapshot():
                        if where:
                            return read_json_file(out)
                        found = json_snapshots(tool.stderr)
                        return found[-1] if found else None

                    for total in (1, 3):
                        line = b"[metric:counter] c %d\n" % (total // 2 + 1)
                        tool.write(line)
                        # Read before the signal: the line is in the run.
                        self.assertEqual(os.read(tool.proc.stdout.fileno(),
                                                 100), line)
                        tool.proc.send_signal(signal.SIGUSR1)
                        wait_until("the snapshot with c %d" % total,
                                   lambda: snapshot() == {"c": total})
                        self.assertIsNone(tool.proc.poll())
                    tool.end_input()
                    self.assertEqual(tool.wait(), 0)
                    self.assertEqual(snapshot(), {"c": 3})
                    if not where:
                        self.assertEqual(len(json_snapshots(tool.stderr)), 3)
                if where:
                    os.unlink(out)

    def test_linger_serves_after_the_input_ends(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum), \
                    Tool(["-q", "-f", "json", "-o", "/dev/stderr",
                          "--listen", "0", "--linger", "600"]) as tool:
                port = tool.port()
                tool.write(SAMPLE)
                tool.end_input()
                wait_until("the final snapshot",
                           lambda: json_snapshots(tool.stderr))
                for _ in range(5):
                    samples, _ = parse_exposition(get_or_none(port,
                                                              "/metrics"))
                    self.assertEqual(samples, SAMPLE_SERIES)
                    time.sleep(0.1)
                status = json.loads(get_or_none(port, "/status.json"))
                self.assertTrue(status["input_ended"])
                self.assertIsNone(tool.proc.poll())
                tool.proc.send_signal(signum)
                self.assertEqual(tool.wait(timeout=20), 128 + signum)

        # Without a signal it ends by itself.
        with Tool(["-q", "--summary", "--listen", "0", "--linger", "1"]) \
                as tool:
            port = tool.port()
            tool.write(SAMPLE)
            tool.end_input()
            wait_until("the final snapshot", lambda: b"temp" in tool.stderr)
            samples, _ = parse_exposition(get_or_none(port, "/metrics"))
            self.assertEqual(samples, SAMPLE_SERIES)
            self.assertEqual(tool.wait(), 0)

    def test_a_slow_input_shows_within_a_second(self):
        with Tool(["--listen", "0"], stdout=subprocess.PIPE) as tool:
            port = tool.port()
            for i, line in enumerate((b"[metric:gauge] slow 41\n",
                                      b"[metric:gauge] slow 42\n")):
                if i:
                    time.sleep(1.5)  # a pause, the input open
                tool.write(line)
                self.assertEqual(os.read(tool.proc.stdout.fileno(), 100),
                                 line)
                # Read by the tool: from now on, at most a second.
                want = b"\nslow %s\n" % line.split()[-1]
                wait_until("the line in /metrics", lambda: want in (
                    get_or_none(port, "/metrics") or b""), timeout=1.0)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_a_steady_trickle_shows_within_a_second(self):
        # A line every 20 ms: the input never pauses for long.
        line = b"[metric:counter] trickle 1\n"
        with Tool(["--listen", "0"], stdout=subprocess.PIPE) as tool:
            port = tool.port()
            stop = threading.Event()
            copied = [0]

            def feed():
                while not stop.is_set():
                    tool.write(line)
                    time.sleep(0.02)

            def read_copy():
                while True:
                    piece = os.read(tool.proc.stdout.fileno(), 1 << 16)
                    if not piece:
                        return
                    copied[0] += piece.count(b"\n")

            threads = [threading.Thread(target=feed),
                       threading.Thread(target=read_copy)]
            for t in threads:
                t.start()
            try:
                for _ in range(3):
                    time.sleep(0.5)
                    read = copied[0]  # lines the tool has read by now

                    def folded():
                        samples, _ = parse_exposition(
                            get_or_none(port, "/metrics") or b"")
                        return samples.get("trickle_total", 0) >= read

                    wait_until("%d lines in /metrics" % read, folded,
                               timeout=1.0)
            finally:
                stop.set()
                threads[0].join()
                tool.end_input()
                threads[1].join(timeout=PATIENCE)
            self.assertEqual(tool.wait(), 0)


class SignalDuringSnapshot(unittest.TestCase):
    """A signal that ends a run while a snapshot at an interval is still
    being written to a slow reader of standard error."""

    NAMES = 100_000
    BOUND = 40  # seconds for the whole run, read to its end

    def test_snapshots_on_standard_error_never_interleave(self):
        data = b"".join(b"[metric:counter] series_%06d %d\n" % (i, i % 7 + 1)
                        for i in range(self.NAMES))
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "m.json")
            result = run(["-q", "-f", "json", "-o", out], data)
            self.assertEqual(result.returncode, 0, result.stderr)
            [reference], rest = decode_snapshots(read_file(out))
        self.assertEqual((len(reference), rest), (self.NAMES, ""))
        # A snapshot that holds the last line's name has every line folded.
        last = json.dumps(reference[-1]["name"]).encode()
        # Megabytes a snapshot, read a few a second: each interval's
        # snapshot takes a good while to write.
        with Tool(["-q", "-f", "json", "--interval", "0.2"],
                  slow_stderr=0.001) as tool:
            tool.write(data)  # the input stays open

            def next_one_begun():
                """Whether a snapshot of all the lines has been read, and
                the first bytes of the next one after it."""
                err = tool.stderr
                at = err.rfind(last)
                return at >= 0 and re.search(rb"\n\]\n\s*\[", err[at:])

            wait_until("a snapshot of every line, and the next begun",
                       next_one_begun, timeout=self.BOUND, pause=0.05)
            tool.proc.send_signal(signal.SIGTERM)
            self.assertEqual(tool.wait(timeout=self.BOUND),
                             128 + signal.SIGTERM)
            err = tool.stderr

        snapshots, rest = decode_snapshots(err)
        if rest:
            self.fail("after %d whole snapshots, standard error goes on "
                      "with one that breaks at its %s" % (
                          len(snapshots), where_it_breaks(rest)))
        # The one read before the signal and at least the final one.
        self.assertGreaterEqual(len(snapshots), 2)
        for i, snapshot in enumerate(snapshots):
            # Each name is on a line of its own, in input order: the
            # snapshot of a part of the input is the start of the whole.
            self.assertTrue(snapshot == reference[:len(snapshot)],
                            "snapshot %d is not one of the run" % i)
        self.assertTrue(snapshots[-1] == reference,
                        "the last snapshot differs from the -o run's")


COUNTERS = [b"http_requests", b"bytes_sent", b"jobs_done", b"cache_hits",
            b"errors", b"retries"]
GAUGES = [b"queue_depth", b"load", b"temperature_c", b"open_files"]


def load_input(lines):
    """`lines` metric lines. Every group of five has two counters and a
    gauge that show whether a snapshot is the fold of a prefix of the input:
    with first, second and last their values in it,
    0 <= first - second <= 1 and second - 1 <= last <= second."""
    rng = random.Random(5)
    out = []
    for k in range(1, lines // 5 + 1):
        out.append(b"[metric:counter] pair_first 1\n"
                   b"[metric:counter] pair_second 1\n"
                   b"[metric:gauge] pair_last %d\n" % k)
        out.append(b"[metric:counter] %s %d\n" % (rng.choice(COUNTERS),
                                                  rng.randint(1, 9)))
        out.append(b"[metric:gauge] %s %.2f\n" % (rng.choice(GAUGES),
                                                  rng.randint(0, 40000) / 100))
    return b"".join(out)


class Load(unittest.TestCase):

    LINES = 2_000_000
    CLIENTS = 20
    CHUNKS = 100

    def test_scrapes_while_two_million_lines_flow(self):
        data = load_input(self.LINES)
        with tempfile.TemporaryDirectory() as d:
            reference = os.path.join(d, "reference.prom")
            with open(os.path.join(d, "in.log"), "wb") as f:
                f.write(data)
            with open(os.path.join(d, "in.log"), "rb") as f:
                subprocess.run([TOOL, "-q", "-f", "prometheus", "-o",
                                reference], stdin=f, check=True,
                               timeout=PATIENCE * 2)
            with open(reference, "rb") as f:
                final = f.read()
            live = os.path.join(d, "live.prom")
            with Tool(["-q", "-f", "prometheus", "-o", live,
                       "--listen", "127.0.0.1:0", "--linger", "600"]) as tool:
                replies = self.scrape_while_feeding(tool, data, live)
                tool.proc.send_signal(signal.SIGTERM)
                self.assertEqual(tool.wait(), 128 + signal.SIGTERM,
                                 tool.stderr)
            with open(live, "rb") as f:
                self.assertTrue(f.read() == final,
                                "differs from the run without --listen")

        distinct, lasts = replies
        for last in lasts:
            self.assertTrue(last == final, "last reply differs")
        # Many states seen on the way, not only the first and the last.
        self.assertGreater(len(distinct), 20)
        checked = list(distinct)
        if len(checked) > 150:
            checked = random.Random(1).sample(checked, 150) + [final]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for (status, report), body in zip(
                    pool.map(promtool_check, checked), checked):
                self.assertEqual(status, 0, (report, body[:500]))

    def scrape_while_feeding(self, tool, data, live):
        """Runs the clients while `data` is fed in chunks, each only once
        the clients have replied twenty more times, so that the scrapes
        fall all along the input. Returns the distinct bodies served and
        each client's last reply, made after the final snapshot."""
        port = tool.port()
        lock = threading.Lock()
        distinct = set()
        replies = [0]
        problems = []
        final = threading.Event()
        lasts = [None] * self.CLIENTS

        def counters(body, previous):
            """The counters of `body`, checked against those of the reply
            before."""
            samples, types = parse_exposition(body)
            first = samples.get("pair_first_total", 0)
            second = samples.get("pair_second_total", 0)
            last = samples.get("pair_last", 0)
            if not (0 <= first - second <= 1 and second - 1 <= last <= second):
                raise AssertionError("not a prefix: %r" %
                                     ((first, second, last),))
            for name, value in previous.items():
                if samples.get(name, -1) < value:
                    raise AssertionError("%s went down" % name)
            return {name: samples[name] for name, kind in types.items()
                    if kind == "counter"}

        def client(index):
            conn = http.client.HTTPConnection("127.0.0.1", port,
                                              timeout=PATIENCE)
            previous = {}
            try:
                while True:
                    last = final.is_set()
                    conn.request("GET", "/metrics")
                    response = conn.getresponse()
                    body = response.read()
                    if response.status != 200:
                        raise AssertionError("status %d" % response.status)
                    previous = counters(body, previous)
                    with lock:
                        distinct.add(body)
                        replies[0] += 1
                    if last:
                        lasts[index] = body
                        return
            except Exception as error:  # reported by the test thread
                with lock:
                    problems.append("client %d: %r" % (index, error))
            finally:
                conn.close()

        clients = [threading.Thread(target=client, args=(i,))
                   for i in range(self.CLIENTS)]
        for c in clients:
            c.start()
        try:
            step = -(-len(data) // self.CHUNKS)
            at = 0
            while at < len(data):
                end = data.find(b"\n", min(at + step, len(data)) - 1) + 1
                with lock:
                    wanted = replies[0] + self.CLIENTS
                wait_until("replies", lambda: replies[0] >= wanted or
                           problems, pause=0.001)
                self.assertEqual(problems, [])
                tool.write(data[at:end])
                at = end
            tool.end_input()
            wait_until("the final snapshot", lambda: os.path.exists(live),
                       pause=0.01)
        finally:
            final.set()
            for c in clients:
                c.join(timeout=PATIENCE)
        self.assertEqual(problems, [])
        return distinct, lasts


if __name__ == "__main__":
    unittest.main()
