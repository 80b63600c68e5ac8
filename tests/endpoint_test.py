"""metrics-tee's HTTP endpoint as a hostile client meets it on 127.0.0.1:
scrapes under way when the input ends, slow readers of a changing state,
idle and trickling connections, a slow but steady reader of a large body,
request framing, and a low limit on descriptors.

Run by ctest, which passes the binary's path in METRICS_TEE; a class name
on the command line runs that class alone. Every loop and wait is bounded.
"""

import http.client
import os
import re
import resource
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

from harness import (PATIENCE, SANITIZERS, Tool, raw_exchange, read_file,
                     request, wait_until, without_quarantine)


def names(count, prefix=b"name_of_a_series_"):
    return b"".join(b"[metric:counter] %s%07d 1\n" % (prefix, i)
                    for i in range(count))


def metric_lines_folded(port):
    try:
        status, _, body = request(port, "/status.json", timeout=5)
    except OSError:
        return 0
    return int(re.search(rb'"metric_lines": (\d+)', body).group(1))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class SlowReader(threading.Thread):
    """GETs `path` and reads the reply at about `rate` bytes a second, for
    at most `seconds`, then reads the rest as fast as it comes. Keeps what
    it read in `body` (status line and headers included)."""

    def __init__(self, port, path, rate, seconds, receive_buffer=None):
        super().__init__(daemon=True)
        self.port, self.path, self.rate = port, path, rate
        self.seconds, self.receive_buffer = seconds, receive_buffer
        self.body = b""
        self.error = None

    def run(self):
        try:
            with socket.socket() as s:
                if self.receive_buffer:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                 self.receive_buffer)
                s.settimeout(PATIENCE)
                s.connect(("127.0.0.1", self.port))
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n" % self.path.encode())
                sip = max(1, self.rate // 20)
                slow_until = time.monotonic() + self.seconds
                while True:
                    slow = time.monotonic() < slow_until
                    piece = s.recv(sip if slow else 1 << 20)
                    if not piece:
                        return
                    self.body += piece
                    if slow:
                        time.sleep(0.05)
        except OSError as error:
            self.error = error


def chunked_body(reply):
    """The body of a chunked reply, or None if it does not end properly."""
    head, _, rest = reply.partition(b"\r\n\r\n")
    body = b""
    while True:
        size_line, sep, rest = rest.partition(b"\r\n")
        if not sep:
            return None
        size = int(size_line, 16)
        if size == 0:
            return body if rest.startswith(b"\r\n") else None
        if len(rest) < size + 2:
            return None
        body += rest[:size]
        rest = rest[size + 2:]


def next_reply(data, method):
    """(status, body, the bytes after it) of the reply at the start of
    `data` to a request made with `method`; raises AssertionError when it
    is not whole."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no whole head in %r" % data[:300])
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ", 2)[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    if method == "HEAD":
        return status, b"", rest
    if b"content-length" in fields:
        length = int(fields[b"content-length"])
        if len(rest) < length:
            raise AssertionError("a body of %d bytes of %d: %r"
                                 % (len(rest), length, data[:300]))
        return status, rest[:length], rest[length:]
    if fields.get(b"transfer-encoding") == b"chunked":
        body = b""
        while True:
            size_line, sep, rest = rest.partition(b"\r\n")
            if not sep:
                raise AssertionError("a chunked body cut short")
            size = int(size_line, 16)
            if size == 0:
                if not rest.startswith(b"\r\n"):
                    raise AssertionError("no end to a chunked body")
                return status, body, rest[2:]
            body += rest[:size]
            rest = rest[size + 2:]
    return status, rest, b""


class ScrapesAtExit(unittest.TestCase):
    def test_scrapes_under_way_when_the_input_ends_do_not_crash_the_exit(self):
        # A large registry, scraped by twenty clients in loops until the
        # run ends: the endpoint must stop them all before the run's state
        # goes.
        count = 200000 if SANITIZERS else 1000000
        runs = 3 if SANITIZERS else 10
        data = names(count)
        for run in range(runs):
            with self.subTest(run=run), \
                    tempfile.TemporaryDirectory() as folder:
                out = os.path.join(folder, "m.prom")
                with Tool(["-q", "-f", "prometheus", "-o", out,
                           "--listen", "0"]) as tool:
                    port = tool.port()
                    tool.write(data)
                    wait_until("the names", lambda:
                               metric_lines_folded(port) == count)
                    stop = threading.Event()

                    def scrape():
                        while not stop.is_set():
                            try:
                                request(port, "/metrics", timeout=10)
                            except (OSError, http.client.HTTPException):
                                pass  # cut off by the end of the run

                    scrapers = [threading.Thread(target=scrape, daemon=True)
                                for _ in range(20)]
                    for scraper in scrapers:
                        scraper.start()
                    time.sleep(0.5)  # scrapes are under way
                    tool.end_input()
                    status = tool.wait(timeout=PATIENCE)
                    stop.set()
                    for scraper in scrapers:
                        scraper.join(timeout=PATIENCE)
                    self.assertEqual(status, 0, tool.stderr[-2000:])
                    text = read_file(out)
                    self.assertEqual(text.count(b"\nname_of_a_series_"),
                                     count)


    def test_a_termination_signal_during_slow_downloads_ends_the_run(self):
        # A hundred clients each hold a large response open and take almost
        # nothing of it: a SIGTERM must end the run soon, with its status,
        # not wait for them.
        count = 50000 if SANITIZERS else 200000
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(names(count))
            wait_until("the names", lambda:
                       metric_lines_folded(port) == count)
            clients = []
            try:
                for i in range(100):
                    s = socket.socket()
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.settimeout(PATIENCE)
                    s.connect(("127.0.0.1", port))
                    coding = b"Accept-Encoding: gzip\r\n" if i % 2 else b""
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n%s"
                              b"\r\n" % coding)
                    clients.append(s)
                for s in clients:
                    self.assertTrue(s.recv(64))  # the response has begun
                tool.proc.send_signal(signal.SIGTERM)
                # Far less than the 10 s a stalled client may hold a
                # response.
                self.assertEqual(tool.wait(timeout=8), 128 + signal.SIGTERM,
                                 tool.stderr[-2000:])
            finally:
                for s in clients:
                    s.close()

class SlowReaders(unittest.TestCase):
    def test_slow_readers_of_a_changing_state_share_its_snapshots(self):
        # Sixteen clients reading the JSON snapshot slowly while a gauge
        # changes every 50 ms: each in-flight scrape must not keep a
        # snapshot of its own alive.
        count = 200000
        with Tool(["-q", "--listen", "0"], env=without_quarantine()) as tool:
            port = tool.port()
            tool.write(names(count))
            wait_until("the names", lambda:
                       metric_lines_folded(port) == count)
            request(port, "/metrics.json")  # the state, as one scrape sees it
            at_rest = resident_kib(tool.proc.pid)
            # Each reader starts on a later state than the one before.
            readers = []
            peak = at_rest
            value = 0
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                value += 1
                tool.write(b"[metric:gauge] changing %d\n" % value)
                if len(readers) < 16 and value % 2 == 0:
                    readers.append(SlowReader(port, "/metrics.json",
                                              rate=256 << 10, seconds=5))
                    readers[-1].start()
                time.sleep(0.05)
                peak = max(peak, resident_kib(tool.proc.pid))
            self.assertLess(peak, 2 * at_rest,
                            "resident %d KiB at rest, %d KiB at the most"
                            % (at_rest, peak))
            for reader in readers:
                reader.join(timeout=PATIENCE)
                self.assertIsNone(reader.error)
                self.assertIn(b"\r\n0\r\n\r\n", reader.body[-16:])
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_a_slow_but_steady_reader_gets_the_whole_body(self):
        # The client takes bytes steadily but slowly, so the kernel holds
        # megabytes for it and reports room only now and then: the
        # response must not be cut while the client reads.
        count = 100000
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(names(count))
            wait_until("the names", lambda:
                       metric_lines_folded(port) == count)
            _, _, whole = request(port, "/metrics")
            reader = SlowReader(port, "/metrics", rate=48 << 10, seconds=25)
            reader.start()
            reader.join(timeout=2 * PATIENCE)
            self.assertIsNone(reader.error)
            self.assertEqual(chunked_body(reader.body), whole)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)


class IdleConnections(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 1200 <= hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (1200, hard))
        self.limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]

    def open_idle(self, port, count):
        sockets = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            sockets.append(s)
        return sockets

    def test_idle_and_trickling_connections_do_not_hold_a_scrape_up(self):
        self.assertGreaterEqual(self.limit, 1100, "cannot open 1000 sockets")
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(b"[metric:counter] served 7\n")
            wait_until("the line", lambda: metric_lines_folded(port) == 1)
            idle = self.open_idle(port, 1000)
            try:
                # Half of them trickle in a request that never ends.
                for s in idle[::2]:
                    s.sendall(b"GET /metrics HTTP/1.1\r\n")
                # Within the time the idle ones may stay (10 s), and far
                # within what a thread a connection would take.
                status, _, body = request(port, "/metrics", timeout=8)
                self.assertEqual(status, 200)
                self.assertIn(b"served_total 7\n", body)
            finally:
                for s in idle:
                    s.close()
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_a_connection_beyond_the_limit_takes_the_place_of_an_idle_one(
            self):
        with Tool(["-q", "--listen", "0", "--max-connections", "4"]) as tool:
            port = tool.port()
            idle = self.open_idle(port, 4)
            try:
                time.sleep(0.2)  # all four are in the server
                self.assertEqual(request(port, "/status.json",
                                         timeout=5)[0], 200)
                # The oldest was closed to make room.
                idle[0].settimeout(5)
                self.assertEqual(idle[0].recv(1), b"")
            finally:
                for s in idle:
                    s.close()
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_a_burst_beyond_the_limit_leaves_no_more_than_the_limit_open(
            self):
        # Each connection beyond the limit ends one idle connection, never
        # one already being closed for another: the server's descriptors
        # stay bounded by the limit however fast clients come.
        limit = 4
        with Tool(["-q", "--listen", "0", "--max-connections",
                   str(limit)]) as tool:
            port = tool.port()
            sockets = self.open_idle(port, limit)
            try:
                time.sleep(0.2)  # all four are in the server
                sockets += self.open_idle(port, 40)

                def still_open():
                    count = 0
                    for s in sockets:
                        s.setblocking(False)
                        try:
                            if s.recv(1):
                                count += 1
                        except BlockingIOError:
                            count += 1
                        except OSError:
                            pass
                    return count

                # Well within the 10 s an idle connection may wait.
                wait_until("at most %d connections open" % limit,
                           lambda: still_open() <= limit, timeout=5)
            finally:
                for s in sockets:
                    s.close()
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_a_low_descriptor_limit_leaves_room_for_the_output(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "m.json")

            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

            with Tool(["-q", "-f", "json", "-o", out, "--interval", "0.1",
                       "--listen", "0"], preexec_fn=limit) as tool:
                port = tool.port()
                idle = []
                try:
                    for _ in range(60):
                        idle.append(socket.create_connection(
                            ("127.0.0.1", port), timeout=5))
                    tool.write(b"[metric:counter] written 3\n")
                    wait_until("the snapshot", lambda: b'"written"' in (
                        read_file(out) if os.path.exists(out) else b""))
                finally:
                    for s in idle:
                        s.close()
                tool.end_input()
                self.assertEqual(tool.wait(), 0, tool.stderr)
                self.assertNotIn(b"Too many open files", tool.stderr)


class Framing(unittest.TestCase):
    def test_framing_that_the_endpoint_cannot_take_is_refused(self):
        good = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("chunked", b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + good, 400),
            ("gzip", b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: gzip\r\n\r\n" + good, 400),
            ("identity", b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: identity\r\n\r\n" + good, 400),
            ("chunked, gzip", b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: chunked, gzip\r\n\r\n" + good, 400),
            ("no Host", b"GET /metrics HTTP/1.1\r\n\r\n" + good, 400),
            ("two Hosts", b"GET /metrics HTTP/1.1\r\nHost: x\r\nHost: y\r\n"
             b"\r\n" + good, 400),
            ("HTTP/1.0 without Host", b"GET /metrics HTTP/1.0\r\n\r\n", 200),
            # The absolute form, which a server must take as the path.
            ("absolute form", b"GET http://x/metrics HTTP/1.1\r\nHost: x"
             b"\r\nConnection: close\r\n\r\n", 200),
            ("absolute form with a query", b"GET HTTP://x:9/metrics?a=1 "
             b"HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200),
            ("absolute form of another path", b"GET http://x/metricsx "
             b"HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404),
        ]
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            for what, data, want in cases:
                with self.subTest(what):
                    reply = raw_exchange(port, data)
                    statuses = [int(s) for s in re.findall(
                        rb"^HTTP/1\.[01] (\d{3}) ", reply, re.M)]
                    # Refused, and the connection closed: nothing after
                    # the head is taken for a request of its own.
                    self.assertEqual(statuses, [want], reply[:300])
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_requests_in_a_row_on_one_connection_each_get_a_whole_reply(
            self):
        # Several requests sent at once, as a pipelining client does: each
        # reply must be framed for the request it answers, whatever the
        # request before it was.
        get = b"GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("an error after a HEAD", [
                (b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD", 200),
                (b"NOT HTTP AT ALL\r\n\r\n", "GET", 400)]),
            ("a head too large after a HEAD", [
                (b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD", 200),
                (b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 9000 +
                 b"\r\n\r\n", "GET", 431)]),
            ("no Host after a HEAD", [
                (b"HEAD /status.json HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD",
                 200),
                (b"GET /metrics HTTP/1.1\r\n\r\n", "GET", 400)]),
            ("HEAD with gzip, then GET", [
                (b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n"
                 b"Accept-Encoding: gzip\r\n\r\n", "HEAD", 200),
                (get, "GET", 200),
                (b"GET /status.json HTTP/1.1\r\nHost: x\r\n"
                 b"Connection: close\r\n\r\n", "GET", 200)]),
            ("HTTP/1.0 keep-alive", [
                (b"GET /status.json HTTP/1.0\r\nConnection: keep-alive"
                 b"\r\n\r\n", "GET", 200),
                (b"GET /status.json HTTP/1.0\r\n\r\n", "GET", 200)]),
        ]
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            for what, exchange in cases:
                with self.subTest(what):
                    reply = raw_exchange(port, b"".join(
                        data for data, _, _ in exchange))
                    rest = reply
                    for _, method, want in exchange:
                        status, body, rest = next_reply(rest, method)
                        self.assertEqual(status, want, reply[:600])
                        if method == "GET":
                            self.assertTrue(body, reply[:600])
                    self.assertEqual(rest, b"", reply[:600])
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_requests_sent_past_the_last_one_served_do_not_cut_its_reply(
            self):
        # A connection serves five requests, then closes: requests a
        # pipelining client sent beyond those must not reset the connection
        # before it has read the fifth reply whole.
        count = 20000
        request_bytes = (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                         b"p" * 6000 + b"\r\n\r\n")
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            tool.write(names(count))
            wait_until("the names", lambda:
                       metric_lines_folded(port) == count)
            for attempt in range(3):
                with self.subTest(attempt=attempt), \
                        socket.create_connection(("127.0.0.1", port),
                                                 timeout=PATIENCE) as s:
                    s.sendall(request_bytes * 8)
                    time.sleep(0.5)  # the server has written all it will
                    reply = b""
                    while True:
                        piece = s.recv(1 << 16)
                        if not piece:
                            break
                        reply += piece
                    rest, statuses = reply, []
                    while rest:
                        status, body, rest = next_reply(rest, "GET")
                        self.assertEqual(body.count(b"\nname_of_a_series_"),
                                         count)
                        statuses.append(status)
                    self.assertEqual(statuses, [200] * 5)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_a_list_header_sent_on_several_lines_is_read_whole(self):
        # Lines of one list header together make the list: the choice must
        # be made from all of them, not the first alone.
        metrics = b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
        close = b"Connection: close\r\n\r\n"
        cases = [
            ("Accept", metrics + b"Accept: text/plain;q=0.1\r\n"
             b"Accept: application/openmetrics-text\r\n" + close,
             b"application/openmetrics-text", False),
            ("Accept-Encoding", metrics + b"Accept-Encoding: deflate\r\n"
             b"Accept-Encoding: gzip\r\n" + close, b"text/plain", True),
            ("one line each", metrics + b"Accept: text/plain\r\n"
             b"Accept-Encoding: gzip;q=0\r\n" + close, b"text/plain",
             False),
        ]
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            for what, data, content_type, gzipped in cases:
                with self.subTest(what):
                    reply = raw_exchange(port, data)
                    head = reply.partition(b"\r\n\r\n")[0]
                    self.assertEqual(next_reply(reply, "GET")[0], 200)
                    self.assertIn(b"\r\nContent-Type: " + content_type, head)
                    self.assertEqual(b"\r\nContent-Encoding: gzip" in head,
                                     gzipped, head)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)

    def test_every_response_has_a_date(self):
        close = b"Connection: close\r\n\r\n"
        cases = [
            (b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + close, 200),
            (b"HEAD / HTTP/1.1\r\nHost: x\r\n" + close, 200),
            (b"GET /status.json HTTP/1.0\r\n\r\n", 200),
            (b"GET /nothing HTTP/1.1\r\nHost: x\r\n" + close, 404),
            (b"DELETE /metrics HTTP/1.1\r\nHost: x\r\n" + close, 405),
            (b"GET /metrics HTTP/1.1\r\n" + close, 400),
            (b"NOT HTTP AT ALL\r\n\r\n", 400),
        ]
        date = re.compile(rb"^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                          rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
                          rb"Dec) \d{4} \d\d:\d\d:\d\d GMT\r$", re.M)
        with Tool(["-q", "--listen", "0"]) as tool:
            port = tool.port()
            for data, want in cases:
                with self.subTest(data[:30]):
                    reply = raw_exchange(port, data)
                    self.assertEqual(int(reply.split(b" ", 2)[1]), want)
                    head = reply.split(b"\r\n\r\n", 1)[0] + b"\r\n"
                    self.assertRegex(head, date)
            tool.end_input()
            self.assertEqual(tool.wait(), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
