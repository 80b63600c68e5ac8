"""metrics-tee's series end to end: histograms (--histogram) checked by
promtool, Python's OpenMetrics parser and a Prometheus server answering
histogram_quantile; the cap on series (--max-series) under a million names;
expiry (--expire) seen on a live endpoint; and labelled names folded under
one spelling in every format.

Run by ctest, which passes the binary's path in METRICS_TEE. The Prometheus
server is started here on 127.0.0.1 with a free port and stopped by process
id.
"""

import json
import random
import re
import tempfile
import threading
import unittest
import urllib.parse

from harness import (SANITIZERS, Tool, parse_json, prometheus_scraping,
                     promtool_check, request, run, run_measured, wait_until,
                     without_quarantine)
from openmetrics_test import parse as parse_with_python_client

LOG = (
    b"starting\n"
    b"[metric:timer] render_time 14\n"
    b"[metric:timer] render_time 3\n"
    # Any kind of event is an observation.
    b"[metric:counter] render_time 250\n"
    b"[metric:gauge] render_time nan\n"
    b'[metric:timer] db_time{table="users",op="get"} 0.5\n'
    b'[metric:timer] db_time{op="get",table="users",shard=""} 2\n'
    b"[metric:counter] requests 1\n"
    b"done\n"
)
OPTIONS = ["--histogram", "render_*=5,10,100", "--histogram", "db_t?me=lin:1,1,2"]


def snapshot(fmt, *extra, log=LOG):
    result = run(["-q", "-f", fmt, *OPTIONS, *extra], log)
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode())
    return result.stderr


class Histograms(unittest.TestCase):
    def test_prometheus_text_of_a_small_histogram(self):
        text = snapshot("prometheus")
        self.assertEqual(text.decode(), """\
# HELP db_time histogram "db_time" captured by metrics-tee
# TYPE db_time histogram
db_time_bucket{op="get",table="users",le="1"} 1
db_time_bucket{op="get",table="users",le="2"} 2
db_time_bucket{op="get",table="users",le="+Inf"} 2
db_time_sum{op="get",table="users"} 2.5
db_time_count{op="get",table="users"} 2
# HELP render_time histogram "render_time" captured by metrics-tee
# TYPE render_time histogram
render_time_bucket{le="5"} 1
render_time_bucket{le="10"} 1
render_time_bucket{le="100"} 2
render_time_bucket{le="+Inf"} 4
render_time_sum NaN
render_time_count 4
# HELP requests_total counter "requests" captured by metrics-tee
# TYPE requests_total counter
requests_total 1
""")
        status, report = promtool_check(text)
        self.assertEqual((status, report), (0, ""))

    def test_openmetrics_histograms_parse_with_their_buckets(self):
        samples = parse_with_python_client(snapshot("openmetrics"),
                                           "openmetrics")
        buckets = {labels["le"]: value for family, kind, name, labels, value
                   in samples if name == "render_time_bucket"}
        self.assertEqual(buckets, {"5.0": "1.0", "10.0": "1.0",
                                   "100.0": "2.0", "+Inf": "4.0"})
        kinds = {family: kind for family, kind, _, _, _ in samples}
        self.assertEqual(kinds, {"db_time": "histogram",
                                 "render_time": "histogram",
                                 "requests": "counter"})

    def test_json_and_table_show_the_canonical_series(self):
        metrics = json.loads(snapshot("json"))
        db = [m for m in metrics if m["name"].startswith("db_time")]
        self.assertEqual(db, [{
            "name": 'db_time{op="get",table="users"}', "family": "db_time",
            "labels": {"op": "get", "table": "users"}, "type": "histogram",
            "count": 2, "sum": 2.5,
            "buckets": [{"le": 1, "count": 1}, {"le": 2, "count": 2},
                        {"le": "+Inf", "count": 2}]}])
        table = snapshot("table").decode()
        self.assertIn('db_time{op="get",table="users"}  histogram  count=2 '
                      'sum=2.5 p50=1 p90=1.8 p99=1.98\n', table)

    def test_the_same_for_any_number_of_threads(self):
        rng = random.Random(4)
        lines = []
        for i in range(200000):
            route = rng.randrange(50)
            labels = ('{route="%d",code="%d"}' % (route, rng.choice([2, 5]))
                      if rng.random() < 0.5 else
                      '{code="%d",route="%d"}' % (rng.choice([2, 5]), route))
            kind = rng.choice(["timer", "gauge", "counter"])
            lines.append(b"[metric:%s] latency%s %.17g\n" % (
                kind.encode(), labels.encode(), rng.uniform(-1, 300)))
            if i % 7 == 0:
                lines.append(b"[metric:counter] plain_%d 1\n" % (i % 1000))
        log = b"".join(lines)
        texts = {jobs: snapshot("prometheus", "-j", jobs, "--histogram",
                                "lat*=1,10,100", log=log)
                 for jobs in ("1", "2", "8", "12")}
        self.assertEqual(len(set(texts.values())), 1)
        self.assertTrue(re.search(rb'\nlatency_bucket\{code="5",route="7",'
                                  rb'le="100"\} \d+\n', texts["1"]))
        status, report = promtool_check(texts["1"])
        self.assertEqual((status, report), (0, ""))

    def test_bad_values_are_usage_errors_that_say_why(self):
        cases = [
            (["--histogram", "a=1,0.5"], "bounds are not ascending"),
            (["--histogram", "a=1,1"], "given twice"),
            (["--histogram", "a=1,inf"], "not finite"),
            (["--histogram", "a=exp:1,2,0"], "COUNT"),
            (["--histogram", "a=lin:0,0,4"], "WIDTH"),
            (["--histogram", "a"], "PATTERN=BUCKETS"),
            (["--histogram", "=1"], "pattern is empty"),
            (["--max-series", "0"], "--max-series"),
            (["--expire", "0"], "--expire"),
            (["--expire-counters"], "--expire-counters needs --expire"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                result = run(args, LOG)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(args[0].encode(), result.stderr)
                self.assertIn(reason.encode(), result.stderr)
                self.assertEqual(result.stdout, b"")


POISON_LOG = (
    # Names a histogram rule matches that carry the label its buckets add,
    # or a summary's, of every kind; and a name with a label given twice.
    b'[metric:timer] odd{le="7"} 1\n'
    b'[metric:counter] odd_c{le="7"} 2\n'
    b'[metric:gauge] odd_g{a="1",le="7",quantile="1"} 3\n'
    b'[metric:timer] odd_q{quantile="0.5"} 4\n'
    b"[metric:timer] odd 2\n"
    b'[metric:gauge] odd_twice{a="1",a="2"} 5\n'
)
POISON_OPTIONS = ["--histogram", "odd*=1,5"]
LABEL = re.compile(rb'([a-zA-Z_][a-zA-Z0-9_]*)="(?:[^"\\]|\\.)*"')


def repeated_label_names(text):
    """The sample lines of `text` that name a label more than once."""
    repeated = []
    for line in text.split(b"\n"):
        if line.startswith(b"#") or b"{" not in line:
            continue
        names = LABEL.findall(line[line.index(b"{"):line.rindex(b"}")])
        if len(names) != len(set(names)):
            repeated.append(line)
    return repeated


class LabelsWrittenOnce(unittest.TestCase):
    """No sample is ever written with a label name twice: a name that
    carries `le` or `quantile` is never made a histogram, whatever its kind,
    and a name that gives a label twice is a plain name."""

    def test_every_format_names_each_label_once(self):
        for fmt in ("prometheus", "openmetrics", "json"):
            with self.subTest(fmt=fmt):
                text = snapshot(fmt, *POISON_OPTIONS, log=POISON_LOG)
                self.assertEqual(repeated_label_names(text), [])
                if fmt == "json":
                    kinds = {m["name"]: m["type"] for m in json.loads(text)}
                    self.assertEqual(kinds, {
                        "odd": "histogram",
                        'odd{le="7"}': "unrecognized",
                        'odd_c{le="7"}': "counter",
                        'odd_g{a="1",le="7",quantile="1"}': "gauge",
                        'odd_q{quantile="0.5"}': "unrecognized",
                        'odd_twice{a="1",a="2"}': "histogram"})
        text = snapshot("prometheus", *POISON_OPTIONS, log=POISON_LOG)
        # A plain name: its family is all of it, written as a metric name.
        self.assertIn(b"\nodd_twice_a__1__a__2___bucket{le=\"5\"} 1\n", text)
        # promtool reads every sample; what it reports is only its lint of
        # the user's own `le` and `quantile` on series that are not
        # histograms or summaries.
        status, report = promtool_check(text)
        findings = [line for line in report.split("\n") if line]
        self.assertEqual(status, 3, report)
        self.assertEqual(sorted(findings), [
            'odd_c_total non-histogram metrics should not have "le" label',
            'odd_g non-histogram metrics should not have "le" label',
            'odd_g non-summary metrics should not have "quantile" label'])
        parse_with_python_client(
            snapshot("openmetrics", *POISON_OPTIONS, log=POISON_LOG),
            "openmetrics")

    def test_prometheus_scrapes_the_whole_target(self):
        # A label written twice fails the whole scrape, the innocent
        # series with it.
        with Tool(["-q", "--listen", "127.0.0.1:0", *POISON_OPTIONS]) as tool, \
                tempfile.TemporaryDirectory() as d:
            tool.write(POISON_LOG)
            target = tool.port()
            with prometheus_scraping(target, d) as prom:

                def query(expression):
                    body = prom.get("/api/v1/query?" + urllib.parse.urlencode(
                        {"query": expression}))
                    result = json.loads(body)["data"]["result"]
                    return result[0]["value"][1] if result else None

                self.assertEqual(wait_until(
                    "a scrape", lambda: query('up{job="tee"}'), pause=0.3), "1")
                # The untyped odd{le="7"}, seen first, keeps the family.
                self.assertEqual(query('odd{le="7"}'), "1")
                self.assertEqual(query("odd_2_count"), "1")
                self.assertEqual(query('odd_c_total{le="7"}'), "2")
            tool.end_input()
            self.assertEqual(tool.wait(), 0, tool.stderr)


class PrometheusQuantile(unittest.TestCase):
    """A Prometheus server scraping the endpoint answers histogram_quantile
    over the buckets."""

    def test_histogram_quantile_over_the_rate_of_the_buckets(self):
        with Tool(["-q", "--listen", "127.0.0.1:0", "--histogram",
                   "render_ms=5,10,25,50"]) as tool, \
                tempfile.TemporaryDirectory() as d:
            target = tool.port()
            stop = threading.Event()

            def observe():
                # Render times of 14 ms, in the bucket (10, 25].
                while not stop.wait(0.1):
                    tool.write(b"[metric:timer] render_ms 14\n" * 5)

            writer = threading.Thread(target=observe)
            writer.start()
            try:
                with prometheus_scraping(target, d) as prom:

                    def p99():
                        body = prom.get("/api/v1/query?" +
                                        urllib.parse.urlencode({
                                            "query": "histogram_quantile(0.99,"
                                                     " rate(render_ms_bucket"
                                                     "[1m]))"}))
                        result = json.loads(body)["data"]["result"]
                        return result[0]["value"][1] if result else None

                    value = wait_until("an answer from Prometheus", p99,
                                       pause=0.3)
                    # 10 + (25 - 10) * 0.99, whatever the rate.
                    self.assertAlmostEqual(float(value), 24.85)
            finally:
                stop.set()
                writer.join()
            tool.end_input()
            self.assertEqual(tool.wait(), 0, tool.stderr)


class Cap(unittest.TestCase):
    def test_a_million_names_under_a_cap_of_a_thousand(self):
        names = 1000000
        data = [b"".join(b"[metric:counter] name_%d 1\n" % i
                         for i in range(start, start + 10000))
                for start in range(0, names, 10000)]
        with tempfile.NamedTemporaryFile() as out:
            for jobs in ("1", "8"):
                with self.subTest(jobs=jobs):
                    status, err, peak = run_measured(
                        ["-q", "-j", jobs, "--max-series", "1000",
                         "--summary", "--self-metrics", "-f", "prometheus",
                         "-o", out.name],
                        data=data, env=without_quarantine())
                    # Dropping by the user's own cap is no failure.
                    self.assertEqual(status, 0, err)
                    self.assertEqual(err.count(b"--max-series 1000 reached"),
                                     1, err)
                    self.assertIn(b"999000 metric lines dropped, of new "
                                  b"series beyond --max-series 1000", err)
                    text = open(out.name, "rb").read()
                    kept = re.findall(rb"^name_(\d+)_total 1$", text, re.M)
                    self.assertEqual(sorted(int(k) for k in kept),
                                     list(range(1000)))
                    self.assertIn(b"\nmetrics_tee_series_dropped_total "
                                  b"999000\n", text)
                    if not SANITIZERS:
                        # docs/performance.md has the figures.
                        self.assertLess(peak, 24 * 1024)


class Expiry(unittest.TestCase):
    def test_stale_series_leave_the_endpoint_and_may_come_back(self):
        with Tool(["-q", "--listen", "127.0.0.1:0", "--expire", "0.5",
                   "--self-metrics", "--histogram", "h=1"]) as tool:
            port = tool.port()

            def series():
                _, _, body = request(port, "/metrics")
                return {line.split(" ")[0] for line in body.decode().split(
                    "\n") if line and not line.startswith("#")}

            tool.write(b"[metric:gauge] g 1\n[metric:counter] c 2\n"
                       b"[metric:timer] h 0.5\n[metric:timer] t 1\n")
            wait_until("the series", lambda: "g" in series())
            gone = wait_until(
                "the gauge, histogram and untyped series to expire",
                lambda: (lambda s: s if "g" not in s else None)(series()))
            self.assertIn("c_total", gone)  # counters stay
            self.assertFalse({"h_count", "t"} & gone, gone)
            _, _, body = request(port, "/metrics")
            self.assertIn(b"\nmetrics_tee_series_expired_total 3\n", body)
            tool.write(b"[metric:gauge] g 5\n")
            wait_until("the gauge back", lambda: "g" in series())
            tool.end_input()
            self.assertEqual(tool.wait(), 0, tool.stderr)


class LabelFolding(unittest.TestCase):
    def test_every_spelling_of_a_series_adds_to_one(self):
        log = (b'[metric:counter] r{b="2",a="1"} 1\n'
               b'[metric:counter] r{a="1",b="2",} 2\n'
               b'[metric:counter] r{a="1",b="2",c=""} 4\n'
               b'[metric:gauge] q{x="a\\"b",y="\\\\"} 1\n'
               b'[metric:gauge] q{y="\\\\",x="a\\"b"} 3\n'
               b'[metric:counter] plain{} 1\n'
               b"[metric:counter] plain 1\n")
        metrics = parse_json(run(["-q", "-f", "json"], log).stderr)
        self.assertEqual(metrics, {
            'r{a="1",b="2"}': ("counter", 7.0),
            'q{x="a\\"b",y="\\\\"}': ("gauge", 3.0),
            "plain": ("counter", 2.0),
        })
        text = run(["-q", "-f", "prometheus"], log).stderr
        self.assertIn(b'\nr_total{a="1",b="2"} 7\n', text)
        self.assertEqual((0, ""), promtool_check(text))


if __name__ == "__main__":
    unittest.main()
