"""OpenMetrics and gzip from metrics-tee, read by independent parsers and a
real Prometheus server.

Python's own Prometheus client parses every OpenMetrics text of a corpus
(labels, escapes, collisions, infinities, NaN, an empty registry, a
thousand families) and must find the values the 0.0.4 text has; the
endpoint answers each scraper in the format its Accept header ranks first,
gzip-compressed when it asks; a Prometheus server scraping the endpoint
stores the values. The client library is Debian's, which imports under
/usr/bin/python3.

Run by ctest, which passes the binary's path in METRICS_TEE.
"""

import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from harness import (PATIENCE, Peer, Tool, promtool_check, request, run,
                     wait_until)

DEBIAN_PYTHON = "/usr/bin/python3"
PROMETHEUS = "prometheus"

OPENMETRICS_TYPE = "application/openmetrics-text; version=1.0.0; charset=utf-8"
PROMETHEUS_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# What a Prometheus server asks for with every scrape.
SCRAPER_ACCEPT = ("application/openmetrics-text;version=1.0.0,"
                  "application/openmetrics-text;version=0.0.1;q=0.75,"
                  "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")

# Parses the text on standard input in the format named by argv[1] and
# writes its samples as JSON: family, type, sample name, labels, value.
PARSER = r"""
import json, math, sys
if sys.argv[1] == "openmetrics":
    from prometheus_client.openmetrics.parser import (
        text_string_to_metric_families)
else:
    from prometheus_client.parser import text_string_to_metric_families
samples = []
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        value = s.value
        samples.append([family.name, family.type, s.name, s.labels,
                        "NaN" if math.isnan(value) else repr(float(value))])
json.dump(samples, sys.stdout)
"""

CORPUS = {
    "labels and escapes": (
        b'[metric:counter] http_requests{code="200",method="GET"} 3\n'
        b'[metric:counter] http_requests{code="500",method="GET"} 1\n'
        b'[metric:gauge] queue_depth{queue="a\\"b\\\\c\\nd"} 5\n'
        b'[metric:gauge] queue_depth{queue="fast",} 7\n'
        b"[metric:counter] jobs_total 2\n"),
    "collisions": (
        b'[metric:counter] http_requests{code="500",method="GET"} 1\n'
        b'[metric:counter] http_requests{method="GET",code="500",} 4\n'
        b"[metric:counter] http_requests_total 10\n"
        b'[metric:gauge] http_requests{code="200"} 9\n'
        b"[metric:gauge] a-b 1\n"
        b"[metric:gauge] a_b 2\n"
        b'[metric:counter] jobs_done_total{queue="fast"} 2\n'
        b'[metric:gauge] jobs_done_total{queue="slow"} 1\n'
        # Names that OpenMetrics gives a counter's family and samples.
        b"[metric:counter] started 1\n"
        b"[metric:gauge] started_created 5\n"
        b"[metric:gauge] finished 2\n"
        b"[metric:counter] finished_total 3\n"),
    # Folded increments that an OpenMetrics counter cannot have, and names
    # that are "_total" alone once written.
    "counters below zero or NaN": (
        b"[metric:counter] owed -5\n"
        b"[metric:counter] unknown_yet nan\n"
        b'[metric:counter] mixed{a="1"} 2\n'
        b'[metric:counter] mixed{a="2"} -1\n'
        b"[metric:counter] _total 1\n"
        b"[metric:counter] \xfftotal 2\n"),
    "infinities and NaN": (
        b"[metric:gauge] up_inf inf\n"
        b"[metric:gauge] down_inf -inf\n"
        b"[metric:gauge] not_a_number nan\n"
        b"[metric:counter] big 1e300\n"
        b"[metric:gauge] small -2.5e-9\n"
        b"[metric:timer] render 14\n"),
    "an empty registry": b"no metric lines here\n",
    "a thousand families": b"".join(
        b"[metric:%s] family_%04d %d\n"
        % (b"counter" if i % 2 else b"gauge", i, i) for i in range(1000)),
}


def parse(text, fmt):
    """The samples of `text` as Python's Prometheus client reads them."""
    result = subprocess.run([DEBIAN_PYTHON, "-c", PARSER, fmt], input=text,
                            capture_output=True, timeout=PATIENCE)
    if result.returncode != 0:
        raise AssertionError("the %s parser refused the text: %s\n%s" % (
            fmt, result.stderr.decode()[-2000:], text.decode()[:2000]))
    return json.loads(result.stdout)


def values(samples):
    """Sample name and labels -> value, without OpenMetrics' _created."""
    return {(name, tuple(sorted(labels.items()))): value
            for _, _, name, labels, value in samples
            if not name.endswith("_created")}


CREATED = re.compile(rb"^[a-zA-Z_:][a-zA-Z0-9_:]*_created(\{[^\n]*\})? "
                     rb"([0-9.e+]+)\n", re.M)


def without_created(text):
    """`text` without OpenMetrics' _created samples, whose values are the
    times of a run; and those values."""
    return CREATED.sub(b"", text), [float(m.group(2))
                                     for m in CREATED.finditer(text)]


def snapshot(fmt, data):
    result = run(["-q", "-f", fmt], data)
    result.check_returncode()
    return result.stderr


class Parsers(unittest.TestCase):
    def setUp(self):
        found = subprocess.run([DEBIAN_PYTHON, "-c",
                                "import prometheus_client"],
                               capture_output=True)
        self.assertEqual(found.returncode, 0,
                         "python3-prometheus-client missing: run "
                         "scripts/install-deps --test")

    def test_every_openmetrics_text_parses_with_the_values_of_the_text_format(
            self):
        for what, data in CORPUS.items():
            with self.subTest(what):
                text = snapshot("prometheus", data)
                promtool_check(text)
                openmetrics = snapshot("openmetrics", data)
                self.assertTrue(openmetrics.endswith(b"# EOF\n"))
                self.assertEqual(values(parse(openmetrics, "openmetrics")),
                                 values(parse(text, "text")))

    def test_types_and_metadata_follow_openmetrics(self):
        samples = parse(snapshot("openmetrics", CORPUS["infinities and NaN"]),
                        "openmetrics")
        types = {family: kind for family, kind, _, _, _ in samples}
        self.assertEqual(types["big"], "counter")
        self.assertEqual(types["render"], "unknown")
        self.assertEqual(types["up_inf"], "gauge")
        samples = parse(snapshot("openmetrics",
                                 CORPUS["counters below zero or NaN"]),
                        "openmetrics")
        types = {family: kind for family, kind, _, _, _ in samples}
        for family, kind in (("owed_total", "unknown"),
                             ("unknown_yet_total", "unknown"),
                             ("mixed_total", "unknown"),
                             ("_total", "counter"), ("_total_2", "counter")):
            with self.subTest(family):
                self.assertEqual(types.get(family), kind, types)
        text = snapshot("openmetrics", CORPUS["labels and escapes"])
        lines = text.decode().splitlines()
        # Metadata once a family, TYPE before HELP.
        for family in ("http_requests", "queue_depth", "jobs"):
            metadata = [line for line in lines
                        if line.startswith("# ") and
                        line.split()[2:3] == [family]]
            self.assertEqual([m.split()[1] for m in metadata],
                             ["TYPE", "HELP"], family)


class Endpoint(unittest.TestCase):
    def test_each_scraper_gets_the_format_it_ranks_first(self):
        data = CORPUS["labels and escapes"]
        want = {"prometheus": snapshot("prometheus", data),
                "openmetrics": snapshot("openmetrics", data)}
        cases = [
            (None, "prometheus"),
            ("", "prometheus"),
            ("*/*", "prometheus"),
            ("nonsense;;", "prometheus"),
            (SCRAPER_ACCEPT, "openmetrics"),
            ("application/openmetrics-text;version=1.0.0;q=0.5,"
             "text/plain;version=0.0.4;q=0.2", "openmetrics"),
            ("application/openmetrics-text;version=0.0.1", "openmetrics"),
            ("text/plain;q=1,application/openmetrics-text;q=0.9",
             "prometheus"),
        ]
        started = time.time()
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(data)
            wait_until("the lines", lambda: b"jobs_total 2" in request(
                port, "/metrics")[2])
            read = time.time()
            for accept, fmt in cases:
                with self.subTest(accept=accept):
                    headers = {} if accept is None else {"Accept": accept}
                    status, reply, body = request(port, "/metrics",
                                                  headers=headers)
                    self.assertEqual(status, 200)
                    self.assertEqual(reply["Content-Type"],
                                     OPENMETRICS_TYPE if fmt == "openmetrics"
                                     else PROMETHEUS_TYPE)
                    self.assertEqual(reply["Vary"], "Accept, Accept-Encoding")
                    # A counter's _created is when this run first saw it.
                    body, created = without_created(body)
                    self.assertEqual(body, without_created(want[fmt])[0])
                    self.assertEqual(len(created),
                                     3 if fmt == "openmetrics" else 0)
                    for seconds in created:
                        self.assertGreaterEqual(seconds, int(started))
                        self.assertLessEqual(seconds, read + 1)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_gzip_gives_the_same_bytes_compressed(self):
        data = b"".join(b"[metric:counter] series_%06d 1\n" % i
                        for i in range(20000))
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(data)
            wait_until("the lines", lambda: b"series_019999_total" in
                       request(port, "/metrics")[2])
            for path in ("/metrics", "/metrics.json", "/"):
                with self.subTest(path=path):
                    _, plain_headers, plain = request(port, path)
                    self.assertNotIn("Content-Encoding", plain_headers)
                    status, headers, body = request(
                        port, path, headers={"Accept-Encoding": "gzip"})
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["Content-Encoding"], "gzip")
                    self.assertIn("Accept-Encoding", headers["Vary"])
                    self.assertEqual(gzip.decompress(body), plain)
                    if path != "/":
                        self.assertLess(len(body), len(plain) / 4)
                    _, refused, body = request(
                        port, path, headers={"Accept-Encoding": "gzip;q=0"})
                    self.assertNotIn("Content-Encoding", refused)
                    self.assertEqual(body, plain)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)


class RealPrometheus(unittest.TestCase):
    def test_a_prometheus_server_scraping_the_endpoint_stores_the_values(
            self):
        self.assertIsNotNone(shutil.which(PROMETHEUS),
                             "prometheus missing: run "
                             "scripts/install-deps --test")
        work = tempfile.mkdtemp(prefix="openmetrics_test.")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        data = CORPUS["labels and escapes"] + CORPUS["infinities and NaN"]
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(data)
            config = os.path.join(work, "prometheus.yml")
            with open(config, "w") as f:
                f.write("global:\n  scrape_interval: 1s\n"
                        "scrape_configs:\n  - job_name: tee\n"
                        "    static_configs:\n"
                        "      - targets: ['127.0.0.1:%d']\n" % port)
            prometheus = Peer(lambda p: [
                PROMETHEUS, "--config.file=" + config,
                "--storage.tsdb.path=" + os.path.join(work, "data"),
                "--web.listen-address=127.0.0.1:%d" % p], "/-/ready")
            self.addCleanup(prometheus.stop)

            def query(expression):
                reply = json.loads(prometheus.get(
                    "/api/v1/query?" + urllib.parse.urlencode(
                        {"query": expression})))
                return reply["data"]["result"]

            result = wait_until("a scrape", lambda: query(
                'http_requests_total{job="tee"}'), pause=0.2)
            codes = {r["metric"]["code"]: float(r["value"][1])
                     for r in result}
            self.assertEqual(codes, {"200": 3.0, "500": 1.0})
            for expression, want in (
                    ('queue_depth{queue="a\\"b\\\\c\\nd"}', "5"),
                    ("jobs_total", "2"), ("big_total", "1e+300"),
                    ("up_inf", "+Inf"), ("down_inf", "-Inf"),
                    ("not_a_number", "NaN"), ("render", "14")):
                with self.subTest(expression):
                    got = query(expression)
                    self.assertEqual(len(got), 1, got)
                    self.assertEqual(got[0]["value"][1], want)
            up = query('up{job="tee"}')
            self.assertEqual(up[0]["value"][1], "1")
            tool.end_input()
            self.assertEqual(tool.wait(), 0)


if __name__ == "__main__":
    unittest.main()
