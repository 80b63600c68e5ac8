"""Browser tests of the live page that `metrics-tee --listen` serves at /.

Run by ctest, which passes the binary's path in the METRICS_TEE environment
variable. Each test starts the tool on 127.0.0.1 with a free port, its input
a pipe that the test writes, and a headless Chromium (Debian package
chromium; CHROMIUM names another) that it drives over the DevTools protocol
on a pair of pipes (--remote-debugging-pipe), reading the page's DOM while
its script runs.

    python3 tests/live_page_test.py --screenshot docs/live-page.png

takes the README's picture of the page instead, from a run with a few
realistic metrics, and

    python3 tests/live_page_test.py --measure 100 10000 100000

measures how busy the page keeps the browser with that many metrics.
"""

import base64
import fcntl
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import Tool, namespace_refusal, stop_process

CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium") or "chromium"

# What the page needs for a step, at most; a step normally takes a second.
WAIT = 20


def live_tool(*args):
    """metrics-tee --listen on a free loopback port, fed through a pipe."""
    return Tool(["-q", "-o", os.devnull, "--listen", "127.0.0.1:0", *args])


def above_four(fd):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 5)
    os.close(fd)
    return moved


class Browser:
    """Headless Chromium with one page, driven over the DevTools protocol:
    JSON messages ending in a NUL byte, read by the browser from its fd 3,
    written by it to its fd 4. With `home`, it runs with that HOME, whose
    .pki/nssdb is its certificate store. Events are kept in `events`, and
    each is handed to `on_event`, when set, as commands are sent; it may
    send commands itself."""

    def __init__(self, width=1200, height=900, home=None):
        self.profile = tempfile.TemporaryDirectory()
        commands_r, self.commands = os.pipe()
        self.replies, replies_w = os.pipe()
        # Above 4, so that moving them to 3 and 4 cannot close one another.
        commands_r, replies_w = above_four(commands_r), above_four(replies_w)

        def use_pipes():
            os.dup2(commands_r, 3)
            os.dup2(replies_w, 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + self.profile.name,
                 "--window-size=%d,%d" % (width, height),
                 "--remote-debugging-pipe"]
        # Chromium refuses to run as root in its sandbox, and the sandbox
        # needs user namespaces, which some systems refuse: without them it
        # runs as it does for root.
        if os.geteuid() == 0 or namespace_refusal():
            flags.append("--no-sandbox")
        self.log = tempfile.TemporaryFile()
        env = dict(os.environ, HOME=home) if home else None
        self.proc = subprocess.Popen([CHROMIUM, *flags, "about:blank"],
                                     stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log,
                                     pass_fds=(3, 4), preexec_fn=use_pipes,
                                     env=env)
        os.close(commands_r)
        os.close(replies_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.on_event = None
        self._pending = []  # events not yet handed to on_event
        self._results = {}  # replies by id, not yet taken
        self._dispatching = False
        self.session = None
        try:
            target = self.send("Target.createTarget",
                               {"url": "about:blank"})["targetId"]
            self.session = self.send("Target.attachToTarget",
                                     {"targetId": target,
                                      "flatten": True})["sessionId"]
            self.send("Network.enable")
            self.send("Runtime.enable")
        except BaseException:
            self.close()
            raise

    def send(self, method, params=None):
        """Sends a command to the page (or, before there is one, to the
        browser) and returns its result; events on the way are kept."""
        self.next_id += 1
        number = self.next_id
        message = {"id": number, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + WAIT
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if "id" in reply:
                    self._results[reply["id"]] = reply
                elif "method" in reply:
                    self.events.append(reply)
                    self._pending.append(reply)
            self._dispatch()  # may take replies, this one's too
            reply = self._results.pop(number, None)
            if reply is not None:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply["result"]
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.replies], [], [], max(left, 0))
            if not ready:
                raise AssertionError("no reply to " + method)
            chunk = os.read(self.replies, 1 << 20)
            if not chunk:
                raise AssertionError("the browser went away: " +
                                     self.browser_log())
            self.buffer += chunk

    def _dispatch(self):
        """Hands the events that have come to on_event, once each; a
        command it sends does not hand them again."""
        if self.on_event is None or self._dispatching:
            return
        self._dispatching = True
        try:
            while self._pending:
                self.on_event(self._pending.pop(0))
        finally:
            self._dispatching = False

    def browser_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-4000:]

    def open(self, url):
        """Loads `url` and returns once its document is parsed."""
        self.send("Page.navigate", {"url": url})
        deadline = time.monotonic() + WAIT
        loaded = ("location.href === %s && document.readyState !== 'loading'"
                  % json.dumps(url))
        while True:
            try:
                if self.evaluate(loaded):
                    return
            except AssertionError:  # the old document went away meanwhile
                pass
            if time.monotonic() > deadline:
                raise AssertionError("%s did not load" % url)
            time.sleep(0.05)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page."""
        result = self.send("Runtime.evaluate", {"expression": expression,
                                                "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression,
                                             result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_for(self, expression, what):
        """The value of `expression` once it is truthy."""
        deadline = time.monotonic() + WAIT
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("page never showed %s; last: %r" %
                                     (what, value))
            time.sleep(0.1)

    def requested_urls(self):
        return [e["params"]["request"]["url"] for e in self.events
                if e["method"] == "Network.requestWillBeSent"]

    def screenshot(self, path):
        png = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.session = None
                self.send("Browser.close")
            except (AssertionError, OSError):
                pass
        stop_process(self.proc, grace=WAIT, signum=None)
        os.close(self.commands)
        os.close(self.replies)
        self.log.close()
        self.profile.cleanup()


# The rendered table as [name text, type, value, rate] per row.
ROWS = """Array.from(document.querySelectorAll("#rows tr"), (row) =>
    Array.from(row.querySelectorAll("td.name, td.type, td.value, td.rate"),
               (cell) => cell.textContent))"""


def text_of(element_id):
    return "document.getElementById(%s).textContent" % json.dumps(element_id)


def row_cell(name, kind):
    """An expression for the text of cell `kind` in the row named `name`."""
    return """(Array.from(document.querySelectorAll("#rows tr")).find(
        (row) => row.querySelector("td.name").textContent === %s)
        ?.querySelector("td.%s")?.textContent ?? "")""" % (json.dumps(name),
                                                           kind)


class LivePage(unittest.TestCase):

    def start(self, *args):
        tool = live_tool(*args)
        self.addCleanup(tool.close)
        url = tool.url(timeout=WAIT)
        browser = Browser()
        self.addCleanup(browser.close)
        browser.open(url)
        return tool, browser

    def rows(self, browser, count):
        return browser.wait_for(
            "((rows) => rows.length === %d && {rows})(%s)" % (count, ROWS),
            "%d rows" % count)["rows"]

    def test_shows_each_metric_and_the_counts_from_this_endpoint_only(self):
        tool, browser = self.start()
        tool.write(b"starting\n"
                  b"[metric:counter] requests 1\n"
                  b"[metric:gauge] temp 20.5\n"
                  b"[metric:counter] requests 2\n"
                  b"[metric:gauge] temp 19\n"
                  b"[metric:counter] requests\n"  # marked, but malformed
                  b"[metric:timer] render 14\n"
                  b"[metric:gauge] huge 1e300\n"
                  b"[metric:gauge] not_a_number nan\n"
                  b"[metric:gauge] cold -inf\n"
                  b"[metric:counter] overflow inf\n")
        rows = self.rows(browser, 7)
        self.assertEqual([row[:3] for row in rows], [
            ["cold", "gauge", "-Inf"],
            ["huge", "gauge", "1e+300"],
            ["not_a_number", "gauge", "NaN"],
            ["overflow", "counter", "+Inf"],
            ["render", "unrecognized", "14"],
            ["requests", "counter", "3"],
            ["temp", "gauge", "19"],
        ])
        browser.wait_for(text_of("lines_read") + " === '11'", "11 lines")
        self.assertEqual(browser.evaluate(text_of("metric_lines")), "9")
        self.assertEqual(browser.evaluate(text_of("malformed_lines")), "1")
        self.assertRegex(browser.evaluate(text_of("last_line")),
                         r"^\d+\.\d s ago$")
        self.assertEqual(browser.evaluate(text_of("input")), "open")
        self.assertEqual(browser.evaluate(text_of("shown")), "7 metrics")
        self.assertTrue(browser.evaluate(
            "document.getElementById('empty').hidden"))
        self.assertRegex(browser.evaluate(text_of("connection")), "^live")
        # Self-contained: the page asks nothing of anyone but its endpoint.
        urls = browser.requested_urls()
        self.assertIn(tool.url() + "metrics.json", urls)
        self.assertIn(tool.url() + "status.json", urls)
        self.assertEqual([u for u in urls if not u.startswith(tool.url())], [])

    def test_follows_the_input_as_it_flows(self):
        tool, browser = self.start()
        browser.wait_for(text_of("last_line") + " === 'none yet'",
                         "no line yet")
        self.assertEqual(browser.evaluate(text_of("empty")),
                         "No metrics captured yet.")
        tool.write(b"[metric:gauge] temp 1\n")
        browser.wait_for(row_cell("temp", "value") + " === '1'", "temp 1")
        tool.write(b"[metric:gauge] temp 2\n")
        browser.wait_for(row_cell("temp", "value") + " === '2'", "temp 2")
        # The sparkline has both values.
        points = browser.evaluate(
            "document.querySelector('#rows tr polyline')"
            ".getAttribute('points')")
        heights = {p.split(",")[1] for p in points.split()}
        self.assertEqual(len(heights), 2, points)

        # 100 a second for a few seconds: the rate over the last updates
        # says so, within what a loaded machine's timing allows.
        stop = time.monotonic() + 4
        while time.monotonic() < stop:
            tool.write(b"[metric:counter] sent 10\n")
            time.sleep(0.1)
        rate = float(browser.wait_for(row_cell("sent", "rate"), "a rate"))
        self.assertTrue(40 <= rate <= 200, rate)
        self.assertEqual(browser.evaluate(row_cell("temp", "rate")), "")
        # Once the counter stops, so does its rate.
        browser.wait_for(row_cell("sent", "rate") + " === '0'", "rate 0")

    def test_a_histogram_shows_its_count_rate_and_quantiles(self):
        tool, browser = self.start("--histogram", "render_ms=10,20,40")
        # 30 observations of 15 a second for a few seconds: p50 and p99
        # interpolate in (10, 20], the rate counts observations.
        stop = time.monotonic() + 3
        while time.monotonic() < stop:
            tool.write(b"[metric:timer] render_ms 15\n" * 3)
            time.sleep(0.1)
        value = browser.wait_for(
            "((v) => v.includes('p99') && v)(%s)"
            % row_cell("render_ms", "value"), "a histogram's value")
        count, p50, p99 = re.fullmatch(
            r"(\d+) \u00b7 p50 ([\d.]+) \u00b7 p99 ([\d.]+)", value).groups()
        self.assertGreater(int(count), 0)
        self.assertEqual((p50, p99), ("15", "19.9"))
        self.assertEqual(browser.evaluate(row_cell("render_ms", "type")),
                         "histogram")
        rate = float(browser.wait_for(row_cell("render_ms", "rate"),
                                      "a rate"))
        self.assertTrue(10 <= rate <= 60, rate)

    def test_names_are_shown_as_text_whatever_they_hold(self):
        tool, browser = self.start()
        # (bytes of the name, the text its cell shows)
        cases = [
            (b'"quoted"', '"quoted"'),
            (b"it's", "it's"),
            (b"<script>window.pwned=1</script>",
             "<script>window.pwned=1</script>"),
            (b"<img/src=x/onerror=window.pwned=2>",
             "<img/src=x/onerror=window.pwned=2>"),
            (b"<svg/onload=window.pwned=3>", "<svg/onload=window.pwned=3>"),
            (b"&lt;b&gt;", "&lt;b&gt;"),
            # A right-to-left override would turn what follows around.
            (b"left\xe2\x80\xaeright", "leftU+202Eright"),
            (b"tab\there", "tabU+0009here"),
            (b"caf\xc3\xa9", "caf\u00e9"),
            # Bytes that are not UTF-8: one U+FFFD each.
            (b"bad\xff\xfe", "bad\ufffd\ufffd"),
        ]
        tool.write(b"".join(b"[metric:gauge] %s %d\n" % (name, i)
                           for i, (name, _) in enumerate(cases)))
        rows = self.rows(browser, len(cases))
        shown = {row[0]: row[2] for row in rows}
        self.assertEqual(shown, {text: str(i)
                                 for i, (_, text) in enumerate(cases)})
        self.assertIsNone(browser.evaluate("window.pwned"))
        self.assertEqual(browser.evaluate(
            "document.querySelectorAll('script').length"), 1)
        # Inside name cells, only the page's own marks for hidden
        # characters are elements.
        self.assertEqual(browser.evaluate(
            """Array.from(document.querySelectorAll("#rows td.name *"),
                          (e) => e.outerHTML)"""),
            ['<span class="escape">U+202E</span>',
             '<span class="escape">U+0009</span>'])
        self.assertEqual(browser.evaluate(
            """Array.from(document.querySelectorAll("#rows td.name"))
                .filter((c) => c.title !== "").map((c) => c.title)"""),
            ["not UTF-8; its bytes in hex: 626164fffe"])

    def test_filter_and_the_limit_on_rows(self):
        tool, browser = self.start()
        tool.write(b"".join(b"[metric:gauge] m%04d %d\n" % (i, i)
                           for i in range(1000)) +
                  b"[metric:counter] Other 1\n")
        browser.wait_for(text_of("shown") + ".startsWith('1,001 metrics')",
                         "1,001 metrics")
        self.assertEqual(browser.evaluate(text_of("shown")),
                         "1,001 metrics; 701 hidden (showing the first 300; "
                         "narrow the filter)")
        self.assertEqual(browser.evaluate(
            "document.querySelectorAll('#rows tr').length"), 300)

        def narrow(text):
            browser.evaluate(
                """(() => { const box = document.getElementById("filter");
                   box.value = %s;
                   box.dispatchEvent(new Event("input")); })()"""
                % json.dumps(text))

        narrow("m09")
        rows = self.rows(browser, 100)
        self.assertEqual(rows[0][:3], ["m0900", "gauge", "900"])
        self.assertEqual(browser.evaluate(text_of("shown")),
                         "100 of 1,001 match")
        narrow("oTHER")  # any case
        self.assertEqual(self.rows(browser, 1)[0][:3],
                         ["Other", "counter", "1"])
        narrow("nothing like it")
        self.rows(browser, 0)
        self.assertFalse(browser.evaluate(
            "document.getElementById('empty').hidden"))
        # The filter stays through updates.
        tool.write(b"[metric:gauge] m0950 -1\n")
        narrow("m095")
        browser.wait_for(row_cell("m0950", "value") + " === '-1'",
                         "the update under a filter")
        self.assertEqual(len(self.rows(browser, 10)), 10)

    def test_input_end_and_an_endpoint_that_goes_away(self):
        tool, browser = self.start("--linger", "60")
        tool.write(b"[metric:gauge] last 42\n")
        browser.wait_for(row_cell("last", "value") + " === '42'", "last 42")
        tool.end_input()
        browser.wait_for(text_of("input") + " === 'ended'", "input ended")
        self.assertEqual(tool.stop(), 128 + signal.SIGTERM)  # cuts it short
        browser.wait_for(
            "document.getElementById('connection').className === 'gone'",
            "the endpoint gone")
        self.assertRegex(browser.evaluate(text_of("connection")),
                         r"^endpoint not answering since \d\d:\d\d:\d\d; "
                         r"the last values are kept$")
        self.assertEqual(browser.evaluate(row_cell("last", "value")), "42")
        self.assertEqual(browser.evaluate(text_of("lines_read")), "1")
        self.assertEqual(browser.evaluate("document.title"),
                         "(gone) metrics-tee")


def take_screenshot(path):
    """A picture of the page after half a minute of a plausible service's
    log, seeded so that it comes out alike each time."""
    rng = random.Random(14)
    with live_tool() as tool:
        browser = Browser(width=1100, height=520)
        try:
            browser.open(tool.url(timeout=WAIT))
            load, latency, queue, heap = 30.0, 18.0, 4, 180.0
            for tick in range(300):  # 30 s
                load = min(80, max(5, load + rng.gauss(0, 3)))
                latency = max(2, latency + rng.gauss(0, 0.8) +
                              (load - 40) / 200)
                queue = max(0, queue + rng.choice((-1, 0, 1)))
                heap = 180 if heap > 260 else heap + rng.uniform(0, 2)
                requests = int(load / 10 + rng.random())
                lines = [b"GET /api/items 200 %.1fms" % latency] * requests
                lines += [b"[metric:counter] http_requests %d" % requests,
                          b"[metric:counter] http_bytes_sent %d"
                          % (requests * rng.randint(900, 5000)),
                          b"[metric:gauge] latency_ms %.1f" % latency,
                          b"[metric:gauge] queue_depth %d" % queue,
                          b"[metric:gauge] heap_mb %.0f" % heap]
                if rng.random() < 0.1:
                    lines.append(b"[metric:counter] cache_misses 1")
                if rng.random() < 0.03:
                    lines += [b"[metric:counter] http_errors 1",
                              b"[metric:counter] truncated_line",
                              b"[metric:timer] gc_pause_ms %d"
                              % rng.randint(3, 12)]
                tool.write(b"\n".join(lines) + b"\n")
                time.sleep(0.1)
            browser.screenshot(path)  # while the lines still flow
        finally:
            browser.close()


def measure_busy(counts):
    """For each count of metrics, how much of each second the page's main
    thread spends on its tasks (fetch, parse, fold, render), over 10 s."""
    for count in counts:
        with live_tool() as tool:
            tool.write(b"".join(b"[metric:counter] name_%07d 1\n" % i
                                for i in range(count)))
            browser = Browser()
            try:
                browser.open(tool.url(timeout=WAIT))
                browser.wait_for(text_of("shown") +
                                 ".startsWith('%s metrics')"
                                 % format(count, ","), "every metric")
                browser.send("Performance.enable")

                def sample():
                    return {m["name"]: m["value"] for m in
                            browser.send("Performance.getMetrics")["metrics"]}

                time.sleep(2)
                first = sample()
                time.sleep(10)
                last = sample()
                span = last["Timestamp"] - first["Timestamp"]
                busy = (last["TaskDuration"] - first["TaskDuration"]) / span
                print("%9d metrics: main thread busy %3.0f ms a second, "
                      "JS heap %3.0f MB" % (count, 1000 * busy,
                                            last["JSHeapUsedSize"] / 1e6))
            finally:
                browser.close()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--screenshot":
        take_screenshot(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == "--measure":
        measure_busy([int(n) for n in sys.argv[2:]])
    else:
        unittest.main()
