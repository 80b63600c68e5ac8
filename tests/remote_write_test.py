"""Remote write from metrics-tee: the requests that fake receivers on
127.0.0.1 take apart (every header; the body through python3-snappy's block
decoder and python3-protobuf), their answers and the retries they bring, a
receiver that never answers, a termination signal; and real receivers,
Prometheus and VictoriaMetrics, whose query API gives back the names, labels
and values of the /metrics text.
"""

import email.utils
import http.server
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import tempfile
import threading
import time
import unittest
import urllib.parse

import snappy
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

from harness import (PATIENCE, Peer, Tool, get_or_none, labels_of,
                     parse_exposition, run, wait_until)

PROMETHEUS = "prometheus"
VICTORIA_METRICS = "victoria-metrics"
STALE_BITS = 0x7ff0000000000002

# Counters, gauges, a value the fold leaves untyped, labels with every
# escape, a label of an empty value and names that collide.
DATA = (
    b"[metric:counter] requests 3\n"
    b"[metric:counter] requests 4\n"
    b'[metric:gauge] temp{host="a"} 20.5\n'
    b'[metric:gauge] temp{host="b",zone=""} -1.25\n'
    b'[metric:gauge] queue{name="a\\"b\\\\c\\nd",Zone="x"} 5\n'
    b'[metric:counter] http_requests{code="200",method="GET"} 2\n'
    b"[metric:gauge] http_requests 7\n"
    b"[metric:timer] render 14\n"
    b"[metric:gauge] big 1e300\n"
)


def write_request_class():
    """The WriteRequest message of remote write 1.0, built from its
    descriptor, so that python3-protobuf decodes what the tool encodes."""
    proto = descriptor_pb2.FileDescriptorProto(
        name="remote_write_test.proto", package="rwtest", syntax="proto3")
    fdp = descriptor_pb2.FieldDescriptorProto
    shapes = {
        "Label": [("name", 1, fdp.TYPE_STRING, None),
                  ("value", 2, fdp.TYPE_STRING, None)],
        "Sample": [("value", 1, fdp.TYPE_DOUBLE, None),
                   ("timestamp", 2, fdp.TYPE_INT64, None)],
        "TimeSeries": [("labels", 1, fdp.TYPE_MESSAGE, ".rwtest.Label"),
                       ("samples", 2, fdp.TYPE_MESSAGE, ".rwtest.Sample")],
        "WriteRequest": [("timeseries", 1, fdp.TYPE_MESSAGE,
                          ".rwtest.TimeSeries")],
    }
    for message, fields in shapes.items():
        m = proto.message_type.add(name=message)
        for name, number, kind, type_name in fields:
            repeated = type_name is not None
            f = m.field.add(name=name, number=number, type=kind,
                            label=fdp.LABEL_REPEATED if repeated
                            else fdp.LABEL_OPTIONAL)
            if type_name:
                f.type_name = type_name
    pool = descriptor_pool.DescriptorPool()
    pool.Add(proto)
    return message_factory.MessageFactory(pool).GetPrototype(
        pool.FindMessageTypeByName("rwtest.WriteRequest"))


WriteRequest = write_request_class()


def decode(body):
    """[(labels as a list of (name, value), value, timestamp ms)] of a
    snappy-compressed WriteRequest."""
    request = WriteRequest()
    request.ParseFromString(snappy.uncompress(body))
    series = []
    for ts in request.timeseries:
        assert len(ts.samples) == 1, ts
        series.append(([(l.name, l.value) for l in ts.labels],
                       ts.samples[0].value, ts.samples[0].timestamp))
    return series


def unescape(value):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n"
                  else m.group(1), value)


def expected_series(text, extra=()):
    """{frozenset of labels with __name__: value} of Prometheus text, as
    remote write should send it: values unescaped, empty ones left out,
    `extra` labels added where a series lacks them."""
    samples, _ = parse_exposition(text)
    want = {}
    for series, value in samples.items():
        name, labels = labels_of(series)
        labels = {k: unescape(v) for k, v in labels.items() if v}
        for k, v in extra:
            labels.setdefault(k, v)
        labels["__name__"] = name
        want[frozenset(labels.items())] = value
    return want


def prometheus_text(data, *args):
    result = run(["-q", "-f", "prometheus", "-o", "/dev/stdout", *args],
                 stdin=data)
    assert result.returncode == 0, result.stderr
    return result.stdout


class Receiver:
    """A fake remote-write receiver on a free port of 127.0.0.1: answers
    each request with the next of `answers` ((status, headers, body)),
    then 200, or with `judge`, with what judge(decode(body)) gives; keeps
    every request as (time, path, headers, body)."""

    def __init__(self, answers=(), judge=None):
        self.answers = list(answers)
        self.requests = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with receiver.lock:
                    receiver.requests.append(
                        (time.monotonic(), self.path, self.headers, body))
                    if judge:
                        answer = judge(decode(body))
                    elif receiver.answers:
                        answer = receiver.answers.pop(0)
                    else:
                        answer = (204, {}, b"")
                status, headers, text = answer
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        self.url = "http://127.0.0.1:%d/api/v1/write" % (
            self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()

    def taken(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=PATIENCE)


class FakeReceivers(unittest.TestCase):
    def receiver(self, answers=(), judge=None):
        r = Receiver(answers, judge)
        self.addCleanup(r.close)
        return r

    def test_requests_carry_the_headers_and_the_series_of_the_text(self):
        for batch in (None, "1", "2", "2000"):
            with self.subTest(batch=batch):
                receiver = self.receiver()
                args = ["-q", "--remote-write", receiver.url,
                        "--remote-write-label", "job=tee",
                        "--remote-write-label", "host=wins_not",
                        "--remote-write-label", "instance=i-1"]
                if batch:
                    args += ["--remote-write-batch", batch]
                before = time.time() * 1000
                result = run(args, stdin=DATA)
                after = time.time() * 1000
                self.assertEqual(result.returncode, 0, result.stderr)
                requests = receiver.taken()
                got = {}
                for _, path, headers, body in requests:
                    self.assertEqual(path, "/api/v1/write")
                    self.assertEqual(headers["Content-Encoding"], "snappy")
                    self.assertEqual(headers["Content-Type"],
                                     "application/x-protobuf")
                    self.assertEqual(
                        headers["X-Prometheus-Remote-Write-Version"],
                        "0.1.0")
                    self.assertRegex(headers["User-Agent"],
                                     r"^metrics-tee/\d+\.\d+\.\d+$")
                    series = decode(body)
                    self.assertLessEqual(len(series), int(batch or 2000))
                    for labels, value, stamp in series:
                        names = [n for n, _ in labels]
                        self.assertEqual(names, sorted(set(names)))
                        self.assertNotIn("", [v for _, v in labels])
                        self.assertTrue(before - 1 <= stamp <= after + 1)
                        key = frozenset(labels)
                        self.assertNotIn(key, got)
                        got[key] = value
                want = expected_series(prometheus_text(DATA), (
                    ("job", "tee"), ("host", "wins_not"),
                    ("instance", "i-1")))
                self.assertEqual(got, want)
                self.assertEqual(len(requests),
                                 math.ceil(len(want) / int(batch or 2000)))

    def test_answers_that_may_pass_are_retried_the_others_not(self):
        retry_after = {"Retry-After": "1"}
        cases = [
            # (name, answers, exit status, requests, message)
            ("500 twice", [(500, {}, b"busy"), (503, {}, b"busy")], 0, 3,
             "status 500: busy"),
            ("429 with Retry-After", [(429, retry_after, b"slow down")], 0,
             2, "status 429: slow down"),
            ("400", [(400, {}, b"out of order sample\nmore")], 1, 1,
             "status 400: out of order sample"),
            ("301", [(301, {"Location": "/elsewhere"}, b"moved")], 1, 1,
             "status 301: moved (redirects are not followed)"),
            # The date is made as its case starts (see below), so that
            # the cases before it cannot make it past.
            ("503 with Retry-After as a date",
             [(503, lambda: {"Retry-After": email.utils.formatdate(
                 time.time() + 3, usegmt=True)}, b"busy")], 0, 2,
             "status 503: busy"),
        ]
        for name, answers, status, count, message in cases:
            with self.subTest(name):
                answers = [(code, headers() if callable(headers) else headers,
                            body) for code, headers, body in answers]
                receiver = self.receiver(answers)
                result = run(["-q", "--remote-write", receiver.url],
                             stdin=DATA)
                stderr = result.stderr.decode()
                self.assertEqual(result.returncode, status, stderr)
                requests = receiver.taken()
                self.assertEqual(len(requests), count, stderr)
                bodies = {body for _, _, _, body in requests}
                # A retry sends the same request again.
                self.assertEqual(len(bodies), 1)
                want = expected_series(prometheus_text(DATA))
                self.assertEqual({frozenset(l): v for l, v, _ in
                                  decode(requests[-1][3])}, want)
                self.assertEqual(stderr.count(message), 1, stderr)
                self.assertNotIn("more", stderr)
                if status:
                    self.assertIn("the final snapshot was not accepted",
                                  stderr)
                if "Retry-After" in name:
                    # A date is to the second: at least a second off.
                    gap = requests[1][0] - requests[0][0]
                    self.assertGreaterEqual(gap, 0.9)

    def test_with_log_format_json_each_message_is_an_object_at_its_level(
            self):
        cases = [
            # name, answers, exit status, (level, message after the URL)
            ("tried again, then taken", [(500, {}, b"busy")], 0,
             [("warn", " failed: status 500: busy"), ("info", " sent again")]),
            ("tried again, then refused for good",
             [(500, {}, b"busy"), (400, {}, b"bad")], 1,
             [("warn", " failed: status 500: busy"),
              ("error", " failed: status 400: bad"),
              ("error", ": 8 samples refused, 0 snapshots given up"),
              ("error", ": the final snapshot was not accepted")]),
        ]
        for name, answers, status, said in cases:
            with self.subTest(name):
                receiver = self.receiver(answers)
                result = run(["-q", "--log-format", "json",
                              "--remote-write", receiver.url], stdin=DATA)
                self.assertEqual(result.returncode, status, result.stderr)
                lines = [json.loads(line)
                         for line in result.stderr.splitlines()]
                self.assertEqual(
                    [(line["level"], line["msg"]) for line in lines],
                    [(level, "remote write to " + receiver.url + text)
                     for level, text in said])

    def test_what_was_lost_on_the_way_fails_the_run(self):
        # The final snapshot is taken in each case; what went before it
        # was not, and the exit status and the last line say so.
        cases = [
            ("refused for good", [(400, {}, b"out of order sample")],
             rb"1 samples refused, 0 snapshots given up"),
            ("an outage longer than an interval",
             [(503, {}, b"down")] * 8,
             rb"0 samples refused, [1-9]\d* snapshots given up"),
        ]
        for name, answers, said in cases:
            with self.subTest(name):
                receiver = self.receiver(answers)
                with Tool(["-q", "--interval", "0.1", "--remote-write",
                           receiver.url]) as tool:
                    tool.write(b"[metric:counter] requests 3\n")
                    wait_until("the receiver taking requests again",
                               lambda: len(receiver.taken()) >
                               len(answers) + 1)
                    tool.end_input()
                    self.assertEqual(tool.wait(), 1, tool.stderr)
                self.assertRegex(tool.stderr, rb"metrics-tee: remote write "
                                 rb"to %s: %s\n" % (
                                     re.escape(receiver.url.encode()), said))
                self.assertNotIn(b"the final snapshot was not accepted",
                                 tool.stderr)

    def test_a_series_the_receiver_cannot_store_holds_back_no_other(self):
        # The receiver answers 500 to any request holding `big`; a
        # histogram's series travel together.
        def poisoned(series):
            return any(("__name__", "big") in labels for labels, _, _ in series)

        def judge(series):
            return (500, {}, b"cannot store") if poisoned(series) else \
                (204, {}, b"")

        data = DATA + b"[metric:timer] lat 5\n[metric:timer] lat 50\n"
        histogram = ["--histogram", "lat*=1,10,100"]
        receiver = self.receiver(judge=judge)
        result = run(["-q", *histogram, "--remote-write", receiver.url], data,
                     timeout=PATIENCE)
        stderr = result.stderr.decode()
        self.assertEqual(result.returncode, 1, stderr)
        self.assertEqual(stderr.count("failed: status 500: cannot store"), 1,
                         stderr)
        self.assertEqual(stderr.count(
            "remote write to %s dropped big: answered 500 for it alone 5 "
            "times in a row\n" % receiver.url), 1, stderr)
        self.assertIn("remote write to %s: 1 samples refused, 0 snapshots "
                      "given up\n" % receiver.url, stderr)
        stored_here = {}
        for _, _, _, body in receiver.taken():
            series = decode(body)
            if poisoned(series):
                continue
            names = [dict(labels)["__name__"] for labels, _, _ in series]
            lat = [n for n in names if n.startswith("lat_")]
            self.assertIn(len(lat), (0, 6), names)
            for labels, value, _ in series:
                stored_here[frozenset(labels)] = value
        want = expected_series(prometheus_text(data, *histogram))
        del want[frozenset({("__name__", "big")})]
        self.assertEqual(stored_here, want)

        # What was dropped is counted at every snapshot, and named once.
        receiver = self.receiver(judge=judge)
        with Tool(["-q", *histogram, "--self-metrics", "--listen", "0",
                   "--linger", "60", "--interval", "0.5", "--remote-write",
                   receiver.url]) as tool:
            port = tool.port()
            tool.write(data)
            wait_until("the dropped sample counted twice", lambda: re.search(
                rb'\nmetrics_tee_remote_write_dropped_samples_total\{'
                rb'[^}]*reason="poison"[^}]*\} ([2-9]|\d\d+)\n',
                get_or_none(port, "/metrics") or b""))
            tool.end_input()
            wait_until("the end's line", lambda: b"samples refused" in
                       tool.stderr)
            self.assertEqual(tool.stderr.count(b"dropped big"), 1,
                             tool.stderr)

    def test_a_receiver_that_answers_500_to_everything_drops_no_series(self):
        # Split down to single series, every part still answered 500: an
        # outage, not a poison series. The snapshot is given up, nothing
        # dropped as poison.
        receiver = self.receiver(judge=lambda series: (500, {}, b"down"))
        result = run(["-q", "--remote-write-timeout", "6s", "--remote-write",
                      receiver.url], DATA, timeout=PATIENCE)
        stderr = result.stderr.decode()
        self.assertEqual(result.returncode, 1, stderr)
        self.assertGreater(len(receiver.taken()), 5, stderr)
        self.assertNotIn("dropped", stderr)
        self.assertRegex(stderr, r"remote write to %s: 0 samples refused, "
                         r"1 snapshots given up\n" % re.escape(receiver.url))

    def test_snapshots_are_sent_while_the_input_flows(self):
        # Without --interval, every 15 s, and the snapshot itself is written
        # only at the end.
        for interval in (["--interval", "0.2"], []):
            with self.subTest(interval=interval):
                self.sends_while_the_input_flows(interval)

    def sends_while_the_input_flows(self, interval):
        receiver = self.receiver()
        silent = self.silent_receiver()
        with Tool(["-q", *interval, "--remote-write", silent,
                   "--remote-write", receiver.url,
                   "--remote-write-timeout", "0.5"]) as tool:
            tool.write(b"[metric:counter] requests 3\n")

            def sent(value):
                def check():
                    for _, _, _, body in receiver.taken():
                        for labels, v, _ in decode(body):
                            if ("__name__", "requests_total") in labels \
                                    and v == value:
                                return True
                    return False
                return check

            # A receiver that never answers holds up no other.
            wait_until("the first value", sent(3.0))
            if interval:
                tool.write(b"[metric:counter] requests 4\n")
                wait_until("the second value", sent(7.0))
            else:
                self.assertNotIn(b"NAME", tool.stderr)
            stamps = [decode(b)[0][2] for _, _, _, b in receiver.taken()]
            self.assertEqual(stamps, sorted(stamps))
            tool.end_input()
            # The silent one never took the final snapshot.
            self.assertEqual(tool.wait(), 1, tool.stderr)
            self.assertIn(("remote write to %s: the final snapshot was not "
                           "accepted" % silent).encode(), tool.stderr)
            self.assertNotIn(("remote write to %s: the final snapshot"
                              % receiver.url).encode(), tool.stderr)

    def silent_receiver(self):
        """A port that accepts connections and never answers."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        self.addCleanup(listener.close)
        return "http://127.0.0.1:%d/api/v1/write" % listener.getsockname()[1]

    def test_a_receiver_that_never_answers_ends_within_the_timeout(self):
        url = self.silent_receiver()
        started = time.monotonic()
        result = run(["-q", "--remote-write", url, "--remote-write-timeout",
                      "1"], stdin=DATA, timeout=PATIENCE)
        # Far less than the 10 s a request may take, and well within the
        # time a test may wait.
        self.assertLess(time.monotonic() - started, 9)
        stderr = result.stderr.decode()
        self.assertEqual(result.returncode, 1, stderr)
        self.assertIn("the final snapshot was not accepted", stderr)
        self.assertIn("1 s timeout passed", stderr)

    def test_a_termination_signal_abandons_the_sending(self):
        url = self.silent_receiver()
        with Tool(["-q", "--interval", "0.1", "--remote-write", url]) as tool:
            tool.write(DATA)
            time.sleep(0.3)
            started = time.monotonic()
            tool.proc.send_signal(signal.SIGTERM)
            status = tool.wait()
            self.assertLess(time.monotonic() - started, 9)
            self.assertEqual(status, 128 + signal.SIGTERM, tool.stderr)
            self.assertIn(b"abandoned on a termination signal", tool.stderr)
            self.assertIn(b"the final snapshot was not accepted",
                          tool.stderr)

    def test_stale_markers_follow_the_final_snapshot(self):
        cases = [
            # (answers, exit status, message)
            ([], 0, None),
            ([(204, {}, b""), (400, {}, b"too old")], 1,
             "the stale markers were not accepted"),
        ]
        for answers, status, message in cases:
            with self.subTest(message):
                receiver = self.receiver(answers)
                result = run(["-q", "--remote-write", receiver.url,
                              "--remote-write-stale"], stdin=DATA)
                stderr = result.stderr.decode()
                self.assertEqual(result.returncode, status, stderr)
                if message:
                    self.assertIn(message, stderr)
                self.assertNotIn("final snapshot was not accepted", stderr)
                final, stale = [decode(b) for _, _, _, b in
                                receiver.taken()]
                self.assertEqual([l for l, _, _ in final],
                                 [l for l, _, _ in stale])
                for (_, _, at), (_, value, stale_at) in zip(final, stale):
                    self.assertEqual(struct.unpack(
                        "<Q", struct.pack("<d", value))[0], STALE_BITS)
                    self.assertGreater(stale_at, at)

    def test_extra_headers_arrive_on_every_request(self):
        receiver = self.receiver([(500, {}, b"busy")])
        result = run(["-q", "--remote-write", receiver.url,
                      "--remote-write-batch", "2",
                      "--remote-write-header", "X-Scope-OrgID=tenant-1",
                      "--remote-write-header", "Authorization=Bearer a=b"],
                     stdin=DATA)
        self.assertEqual(result.returncode, 0, result.stderr)
        requests = receiver.taken()
        # Several batches and a retry: each request has them.
        self.assertGreater(len(requests), 3)
        for _, _, headers, _ in requests:
            self.assertEqual(headers.get_all("X-Scope-OrgID"), ["tenant-1"])
            self.assertEqual(headers["Authorization"], "Bearer a=b")
            self.assertEqual(headers["Content-Encoding"], "snappy")

    def test_refused_headers(self):
        url = "http://127.0.0.1:9/w"
        cases = [
            # (argument, what the message names)
            ("X-Scope-OrgID", "use NAME=VALUE"),
            ("=x", "not an HTTP token"),
            ("X Tenant=x", "not an HTTP token"),
            ("X:Tenant=x", "not an HTTP token"),
            ("X-T\xc3\xa9=x", "not an HTTP token"),
            ("content-encoding=gzip", "Content-Encoding is set by"),
            ("CONTENT-TYPE=text/plain", "Content-Type is set by"),
            ("Content-Length=1", "Content-Length is set by"),
            ("x-prometheus-remote-write-version=2.0",
             "X-Prometheus-Remote-Write-Version is set by"),
            ("User-Agent=x", "User-Agent is set by"),
            ("host=example", "Host is set by"),
            ("Transfer-Encoding=chunked", "Transfer-Encoding is set by"),
            ("Connection=keep-alive", "Connection is set by"),
            ("X-T=a\rb", "no CR, LF or NUL"),
            ("X-T=a\nb", "no CR, LF or NUL"),
        ]
        for argument, message in cases:
            with self.subTest(argument):
                result = run(["--remote-write", url,
                              "--remote-write-header",
                              argument.encode().decode("unicode_escape")
                              .encode("latin-1")])
                stderr = result.stderr.decode(errors="replace")
                self.assertEqual(result.returncode, 2, stderr)
                self.assertIn("--remote-write-header", stderr)
                self.assertIn(message, stderr)
                self.assertIn("Usage:", stderr)

    def test_self_metrics_count_what_each_receiver_did(self):
        flaky = self.receiver([(500, {}, b"busy")])
        refusing = self.receiver([(400, {}, b"no")] * 1000)
        silent = self.silent_receiver()
        # Only the final snapshot is sent; the linger leaves time to scrape
        # the counts it left.
        with Tool(["-q", "--self-metrics", "--listen", "0", "--linger", "60",
                   "--interval", "600", "--remote-write-batch", "3",
                   "--remote-write-timeout", "0.5",
                   "--remote-write", flaky.url, "--remote-write", refusing.url,
                   "--remote-write", silent]) as tool:
            port = tool.port()
            tool.write(DATA)
            tool.end_input()

            def counts():
                text = get_or_none(port, "/metrics")
                if text is None:
                    return None
                found = {}
                for series, value in parse_exposition(text)[0].items():
                    name, labels = labels_of(series)
                    if name.startswith("metrics_tee_remote_write_"):
                        key = (name[len("metrics_tee_remote_write_"):],
                               labels.pop("url"), labels.get("reason"))
                        found[key] = value
                return found

            def final():
                found = counts()
                done = found and (
                    found[("samples_total", flaky.url, None)] > 0
                    and found[("failures_total", refusing.url, "refused")]
                    and found[("failures_total", silent, "retried_out")])
                return found if done else None

            found = wait_until("the final counts", final)
            flaky_requests = flaky.taken()
            refused_requests = refusing.taken()
            # The first request was answered 500 and sent again.
            accepted = sum(len(decode(body))
                           for _, _, _, body in flaky_requests[1:])
            self.assertGreater(len(refused_requests), 1)
            want = {}
            for url, samples, refused, retried_out, retries in (
                    (flaky.url, accepted, 0, 0, 1),
                    (refusing.url, 0, len(refused_requests), 0, 0),
                    (silent, 0, 0, 1, 0)):
                want[("samples_total", url, None)] = samples
                want[("retries_total", url, None)] = retries
                want[("dropped_samples_total", url, "poison")] = 0
                for reason, value in (("refused", refused),
                                      ("retried_out", retried_out),
                                      ("abandoned", 0)):
                    want[("failures_total", url, reason)] = value
            self.assertEqual(found, want)
            types = parse_exposition(get_or_none(port, "/metrics"))[1]
            for family in ("samples", "failures", "retries",
                           "dropped_samples"):
                self.assertEqual(
                    types["metrics_tee_remote_write_%s_total" % family],
                    "counter")

    def test_usage_errors(self):
        for args in (["--remote-write", "ftp://127.0.0.1/"],
                     ["--remote-write", "http://127.0.0.1:0/"],
                     ["--remote-write-label", "job=x"],
                     ["--remote-write-header", "X-Scope-OrgID=x"],
                     ["--remote-write", "http://127.0.0.1:9/w",
                      "--remote-write-label", "__name__=x"],
                     ["--remote-write", "http://127.0.0.1:9/w",
                      "--remote-write-label", "1job=x"],
                     ["--remote-write", "http://127.0.0.1:9/w",
                      "--remote-write-label", "job"],
                     ["--remote-write", "http://127.0.0.1:9/w",
                      "--remote-write-batch", "0"],
                     ["--remote-write", "http://127.0.0.1:9/w",
                      "--remote-write-timeout", "0"]):
            with self.subTest(args):
                result = run(args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"Usage:", result.stderr)


def query(peer, expression):
    reply = json.loads(peer.get("/api/v1/query?" + urllib.parse.urlencode(
        {"query": expression})))
    return reply["data"]["result"]


def stored(result):
    return {frozenset(r["metric"].items()): float(r["value"][1])
            for r in result}


class RealReceivers(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="remote_write_test.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def start(self, command, ready_path):
        peer = Peer(command, ready_path)
        self.addCleanup(peer.stop)
        return peer

    def prometheus(self):
        self.assertIsNotNone(shutil.which(PROMETHEUS),
                             "prometheus missing: run "
                             "scripts/install-deps --test")
        config = os.path.join(self.work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n")
        return self.start(lambda port: [
            PROMETHEUS, "--config.file=" + config,
            "--storage.tsdb.path=" + os.path.join(self.work, "data"),
            "--web.enable-remote-write-receiver",
            "--web.listen-address=127.0.0.1:%d" % port], "/-/ready")

    def victoria_metrics(self):
        self.assertIsNotNone(shutil.which(VICTORIA_METRICS),
                             "victoria-metrics missing: run "
                             "scripts/install-deps --test")
        return self.start(lambda port: [
            VICTORIA_METRICS, "-httpListenAddr=127.0.0.1:%d" % port,
            "-storageDataPath=" + os.path.join(self.work, "vm"),
            "-search.latencyOffset=0s", "-search.disableCache"], "/health")

    def sends_what_the_endpoint_shows(self, receiver, extra_args=()):
        """Runs the tool sending to `receiver` while input flows, and
        compares what the receiver's query API gives back with the
        /metrics text. Returns the tool's exit status."""
        url = "http://127.0.0.1:%d/api/v1/write" % receiver.port
        with Tool(["-q", "--listen", "0", "--interval", "0.3",
                   "--remote-write", url, "--remote-write-label", "job=rw",
                   *extra_args]) as tool:
            port = tool.port()
            tool.write(DATA)
            text = wait_until("the endpoint", lambda: self.scrape(port))
            want = expected_series(text, (("job", "rw"),))
            got = wait_until("the series stored", lambda: (
                lambda s: s if s == want else None)(
                    stored(query(receiver, '{job="rw"}'))), pause=0.3)
            self.assertEqual(got, want)
            tool.end_input()
            return tool.wait()

    def scrape(self, port):
        """The /metrics text once all of DATA is in it."""
        text = get_or_none(port, "/metrics")
        return text if text and b"big" in text else None

    def test_prometheus_stores_the_series_of_the_endpoint(self):
        prometheus = self.prometheus()
        self.assertEqual(self.sends_what_the_endpoint_shows(prometheus), 0)

    def test_prometheus_ends_series_marked_stale(self):
        prometheus = self.prometheus()
        self.assertEqual(self.sends_what_the_endpoint_shows(
            prometheus, ["--remote-write-stale"]), 0)
        self.assertEqual(query(prometheus, '{job="rw"}'), [])

    def test_snapshots_a_millisecond_apart_are_all_stored(self):
        # A snapshot sent within the millisecond of the one before (the
        # final one, most often, just after the last tick) moves on to the
        # next one: Prometheus refuses a second value at one time. Runs
        # that end while the gauge changes, for 5 s in all.
        prometheus = self.prometheus()
        url = "http://127.0.0.1:%d/api/v1/write" % prometheus.port
        value = 0
        for run_number in range(25):
            with self.subTest(run=run_number), Tool(
                    ["-q", "-o", os.devnull, "--interval", "0.001",
                     "--remote-write", url, "--remote-write-label",
                     "job=fast"]) as tool:
                until = time.monotonic() + 0.2
                while time.monotonic() < until:
                    value += 1
                    tool.write(b"[metric:gauge] level %d\n" % value)
                    time.sleep(0.0001)
                tool.end_input()
                status = tool.wait()
                self.assertEqual(status, 0, tool.stderr)
                self.assertNotIn(b"remote write", tool.stderr)
        self.assertEqual(stored(query(prometheus, 'level{job="fast"}')),
                         {frozenset({("__name__", "level"), ("job", "fast")}):
                          float(value)})

    def test_victoria_metrics_stores_the_series_of_the_endpoint(self):
        vm = self.victoria_metrics()
        self.assertEqual(self.sends_what_the_endpoint_shows(vm), 0)


if __name__ == "__main__":
    unittest.main()
