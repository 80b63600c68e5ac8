"""Labelled Prometheus series from metrics-tee, read by real consumers.

Names such as http_requests{code="200"} become labelled series of one
family. promtool checks the text; node exporter's textfile collector serves
the file metrics-tee writes, and a Prometheus server scraping node exporter
answers `sum by (code) (http_requests_total)`. Both servers are started here
on 127.0.0.1 with free ports and stopped by process id.

Run by ctest, which passes the binary's path in METRICS_TEE.
"""

import json
import os
import shutil
import tempfile
import unittest
import urllib.parse

from harness import Peer, promtool_check, run, wait_until

NODE_EXPORTER = "prometheus-node-exporter"
PROMETHEUS = "prometheus"

LOG = (
    b"starting\n"
    b'[metric:counter] http_requests{code="200",method="GET"} 3\n'
    b'[metric:counter] http_requests{code="200",method="POST"} 2\n'
    b'[metric:counter] http_requests{code="500",method="GET"} 1\n'
    b'[metric:counter] http_requests{code="500",method="GET"} 1\n'
    # The same series spelled another way: the same series, folded under
    # one spelling; an empty value is no label.
    b'[metric:counter] http_requests{method="GET",code="500",} 4\n'
    b'[metric:counter] http_requests{code="500",method="GET",x=""} 1\n'
    # A plain name of the same family: one more series in it.
    b"[metric:counter] http_requests_total 10\n"
    # Another type: a family of its own.
    b'[metric:gauge] http_requests{code="200"} 9\n'
    b'[metric:gauge] queue_depth{queue="a\\"b\\\\c"} 5\n'
    b'[metric:gauge] queue_depth{queue="fast",} 7\n'
    b'[metric:counter] jobs_done_total{queue="fast"} 2\n'
    b'[metric:gauge] jobs_done_total{queue="slow"} 1\n'
    b'[metric:timer] render_time{page="/"} 14\n'
    b'[metric:gauge] not_labels{x="1"}y 3\n'
    b"done\n"
)


def snapshot(fmt, *extra):
    result = run(["-q", "-f", fmt, *extra], LOG)
    result.check_returncode()
    return result.stderr


class PromtoolTest(unittest.TestCase):
    def test_grouped_and_moved_series_pass_promtool(self):
        text = snapshot("prometheus")
        status, report = promtool_check(text)
        self.assertEqual(status, 0, report)
        self.assertEqual(report, "")

        # One HELP and TYPE per family, all its samples right below them.
        families, samples = [], {}
        for line in text.decode().splitlines():
            if line.startswith("# TYPE "):
                families.append(line.split(" ")[2])
            elif not line.startswith("#"):
                series, value = line.rsplit(" ", 1)
                name = series.split("{")[0]
                self.assertEqual(name, families[-1], line)
                samples[series] = float(value)
        self.assertEqual(len(families), len(set(families)), families)
        self.assertEqual(samples, {
            # The gauge may not be the family that OpenMetrics makes of the
            # counter http_requests_total.
            'http_requests_2{code="200"}': 9,
            'http_requests_total{code="200",method="GET"}': 3,
            'http_requests_total{code="200",method="POST"}': 2,
            'http_requests_total{code="500",method="GET"}': 7,
            "http_requests_total": 10,
            'jobs_done_total{queue="fast"}': 2,
            'jobs_done_total_2{queue="slow"}': 1,
            'not_labels_x__1__y': 3,
            'queue_depth{queue="a\\"b\\\\c"}': 5,
            'queue_depth{queue="fast"}': 7,
            'render_time{page="/"}': 14,
        })

    def test_json_keeps_the_name_and_adds_family_and_labels(self):
        metrics = {m["name"]: m for m in json.loads(snapshot("json"))}
        # Every output shows a series under its one spelling.
        self.assertEqual(metrics['http_requests{code="500",method="GET"}']
                         ["value"], 7)
        self.assertNotIn('http_requests{method="GET",code="500",}', metrics)
        self.assertIn('queue_depth{queue="fast"}', metrics)
        m = metrics['queue_depth{queue="a\\"b\\\\c"}']
        self.assertEqual((m["family"], m["labels"]),
                         ("queue_depth", {"queue": 'a"b\\c'}))
        self.assertNotIn("family", metrics['not_labels{x="1"}y'])


class ConsumerTest(unittest.TestCase):
    """node exporter reads the file; Prometheus scrapes node exporter."""

    def setUp(self):
        for program in (NODE_EXPORTER, PROMETHEUS):
            self.assertIsNotNone(shutil.which(program),
                                 program + " missing: run "
                                 "scripts/install-deps --test")
        self.work = tempfile.mkdtemp(prefix="labels_test.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.textfiles = os.path.join(self.work, "textfile")
        os.mkdir(self.textfiles)

    def start(self, command, ready_path):
        """A server started on a free port and ready, stopped at the end."""
        peer = Peer(command, ready_path)
        self.addCleanup(peer.stop)
        return peer

    def test_labelled_series_reach_node_exporter_and_prometheus(self):
        snapshot("prometheus", "-o",
                 os.path.join(self.textfiles, "metrics_tee.prom"))

        node = self.start(lambda port: [
            NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % port,
            "--collector.disable-defaults", "--collector.textfile",
            "--collector.textfile.directory=" + self.textfiles], "/metrics")
        served = node.get("/metrics").decode()
        self.assertIn("node_textfile_scrape_error 0\n", served)
        for line in ['http_requests_total{code="200",method="GET"} 3',
                     'http_requests_total{code="500",method="GET"} 7',
                     # node exporter gives a family's series one label set
                     'http_requests_total{code="",method=""} 10',
                     'queue_depth{queue="a\\"b\\\\c"} 5',
                     'jobs_done_total_2{queue="slow"} 1']:
            self.assertIn("\n" + line + "\n", served)

        config = os.path.join(self.work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n"
                    "scrape_configs:\n  - job_name: node\n"
                    "    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % node.port)
        prometheus = self.start(lambda port: [
            PROMETHEUS, "--config.file=" + config,
            "--storage.tsdb.path=" + os.path.join(self.work, "data"),
            "--web.listen-address=127.0.0.1:%d" % port], "/-/ready")

        query = "/api/v1/query?" + urllib.parse.urlencode(
            {"query": "sum by (code) (http_requests_total)"})

        def answered():
            reply = json.loads(prometheus.get(query))
            result = reply["data"]["result"]
            return result if len(result) == 3 else None

        result = wait_until("the query", answered, pause=0.2)
        sums = {r["metric"].get("code", ""): float(r["value"][1])
                for r in result}
        self.assertEqual(sums, {"200": 5.0, "500": 7.0, "": 10.0})


if __name__ == "__main__":
    unittest.main()
