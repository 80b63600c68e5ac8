"""metrics-tee's endpoint under many concurrent scrapes of a large registry:
every client gets the same complete text, and the tool's memory does not
grow with the number of clients.

Run by ctest, which passes the binary's path in METRICS_TEE.
"""

import hashlib
import json
import os
import re
import threading
import unittest

from harness import (PATIENCE, Tool, promtool_check, request, wait_until,
                     without_quarantine)

NAMES = 200_000
CLIENTS = 20


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def scrape(port):
    """(sha256, size, body) of one GET /metrics."""
    status, _, body = request(port, "/metrics")
    if status != 200:
        raise AssertionError("status %d" % status)
    return hashlib.sha256(body).hexdigest(), len(body), body


class ManyScrapers(unittest.TestCase):

    def test_twenty_clients_share_one_snapshot(self):
        # An address-space sanitizer keeps freed memory aside for a while,
        # which would make every freed piece count; the tool itself keeps
        # nothing of the kind.
        lines = b"".join(b"[metric:counter] requests_%06d_of_a_job %d\n" %
                         (i, i % 7 + 1) for i in range(NAMES))
        with Tool(["-q", "-f", "json", "-o", os.devnull, "--listen",
                   "127.0.0.1:0"], env=without_quarantine()) as tool:
            port = tool.port()
            tool.write(lines)

            def folded():
                _, _, body = request(port, "/status.json")
                return json.loads(body)["metric_lines"] == NAMES
            wait_until("every line folded", folded)

            digest, size, body = scrape(port)
            alone = peak_rss_kib(tool.proc.pid)

            results = [None] * CLIENTS
            errors = []
            start = threading.Barrier(CLIENTS)

            def client(i):
                try:
                    start.wait(timeout=PATIENCE)
                    results[i] = scrape(port)[:2]
                except Exception as error:  # reported below
                    errors.append(error)
            threads = [threading.Thread(target=client, args=(i,))
                       for i in range(CLIENTS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=PATIENCE)
            together = peak_rss_kib(tool.proc.pid)

            tool.end_input()
            self.assertEqual(tool.wait(), 0, tool.stderr)

        self.assertEqual(errors, [])
        self.assertEqual(results, [(digest, size)] * CLIENTS)
        samples = [line for line in body.splitlines()
                   if line and not line.startswith(b"#")]
        self.assertEqual(len(samples), NAMES)
        self.assertIn(b"requests_000006_of_a_job_total 7\n", body)
        status, report = promtool_check(body)
        self.assertEqual(status, 0, report[:2000])
        self.assertLessEqual(together, alone * 1.5,
                             "peak %d KiB with %d clients, %d KiB with one" %
                             (together, CLIENTS, alone))


if __name__ == "__main__":
    unittest.main()
