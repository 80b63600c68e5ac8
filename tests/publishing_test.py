"""metrics-tee's snapshots going out while peers misbehave: pushes to
gateways that never answer, read slowly or reply a byte at a time, beside
the interval writes of -o; termination signals during a push; what the
messages say; and failures that repeat, said once, and their end.

A real Pushgateway cannot be made to misbehave so, so the gateways here are
fakes, served by threads of this process on 127.0.0.1. Run by ctest, which
passes the binary's path in METRICS_TEE.
"""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (PATIENCE, SAMPLE, Peer, Tool, decode_snapshots,
                     read_json_file, run, wait_until, where_it_breaks,
                     with_file_size_limit, write_file)

# Seconds within which a push must be given up, whatever the gateway does.
DEADLINE = 10
# A bound for what must end at once on a loaded machine: the tool's own
# bound is a second.
PROMPT = 5
# A run with this many names makes a push of megabytes.
MANY_NAMES = 200_000
# A push given up on a signal, at whichever step it was.
ABANDONED = (rb"abandoned on a termination signal (before it began|while "
             rb"(connecting|sending the request|waiting for the reply))")
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
REFUSAL = (b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 13\r\n"
           b"Connection: close\r\n\r\nstorage full\n")


def many_names(count=MANY_NAMES):
    return b"".join(b"[metric:counter] series_%06d 1\n" % i
                    for i in range(count))


class Gateway:
    """A fake gateway on 127.0.0.1: each connection is served on a thread
    of its own by `serve(gateway, connection, number)`, the number counting
    connections from 0. Stopped, its connections closed, by close() or at
    the end of a with statement."""

    def __init__(self, serve):
        self._serve = serve
        self.stopped = threading.Event()
        self._lock = threading.Lock()
        self._connections = []
        self._threads = []
        self.received = 0  # bytes of requests, all connections together
        self.requests = 0  # requests read to their end
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.url = "http://127.0.0.1:%d/metrics/job/fake" % (
            self._listener.getsockname()[1])
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self):
        number = 0
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return  # closed
            thread = threading.Thread(target=self._run,
                                      args=(connection, number), daemon=True)
            with self._lock:
                self._connections.append(connection)
                self._threads.append(thread)
            thread.start()
            number += 1

    def _run(self, connection, number):
        try:
            self._serve(self, connection, number)
        except OSError:
            pass  # the tool went away, or close() closed it
        finally:
            connection.close()

    def read_request(self, connection, sip=1 << 16, pause=0.0):
        """Reads a chunked request to its last chunk, in sips of `sip`
        bytes `pause` seconds apart; False when the connection ends or the
        gateway stops first."""
        got = b""
        while not self.stopped.is_set():
            piece = connection.recv(sip)
            if not piece:
                return False
            with self._lock:
                self.received += len(piece)
            got = got[-16:] + piece
            if got.endswith(b"\r\n0\r\n\r\n"):
                with self._lock:
                    self.requests += 1
                return True
            if pause:
                time.sleep(pause)
        return False

    def trickle(self, connection, reply, pause):
        """Sends `reply` one byte at a time, `pause` seconds apart."""
        for i in range(len(reply)):
            if self.stopped.wait(pause):
                return
            connection.sendall(reply[i:i + 1])

    def close(self):
        self.stopped.set()
        # Shutting the listener down is what wakes a thread in accept().
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            connections, threads = list(self._connections), list(self._threads)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()
        self._acceptor.join(timeout=PATIENCE)
        for thread in threads:
            thread.join(timeout=PATIENCE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# What fake gateways do with a push --------------------------------------------

def silent(gateway, connection, number):
    """Reads the request and never answers."""
    gateway.read_request(connection)
    gateway.stopped.wait()


def slow_reader(gateway, connection, number):
    """Reads 256 KiB a second, then accepts."""
    if gateway.read_request(connection, sip=4096, pause=1 / 64):
        connection.sendall(OK)


def answers(*replies):
    """Answers the request on connection N with replies[N], the last one
    for every connection after."""
    def serve(gateway, connection, number):
        if gateway.read_request(connection):
            connection.sendall(replies[min(number, len(replies) - 1)])
    return serve


def alternately(*replies):
    """Answers the request on connection N with replies[N % len(replies)]."""
    def serve(gateway, connection, number):
        if gateway.read_request(connection):
            connection.sendall(replies[number % len(replies)])
    return serve


def body_after(reply, pause):
    """Reads the request, sends the head of `reply` at once and its body
    `pause` seconds later."""
    head, _, body = reply.partition(b"\r\n\r\n")

    def serve(gateway, connection, number):
        if gateway.read_request(connection):
            connection.sendall(head + b"\r\n\r\n")
            if not gateway.stopped.wait(pause):
                connection.sendall(body)
    return serve


def closes_at_once(gateway, connection, number):
    """Reads the request and closes the connection without a word."""
    gateway.read_request(connection)


def byte_by_byte(reply, pause, then_close):
    """Reads the request, then sends `reply` a byte every `pause` seconds,
    and with `then_close` closes the connection; otherwise it holds it."""
    def serve(gateway, connection, number):
        if gateway.read_request(connection):
            gateway.trickle(connection, reply, pause)
            if not then_close:
                gateway.stopped.wait()
    return serve


def push_failed(url, reason):
    """The message that a push failed for `reason`, a regular expression."""
    return re.compile(rb"metrics-tee: push to %s failed: %s\n" % (
        re.escape(url.encode()), reason))


def messages(stderr, pattern):
    """The lines of `stderr` that match the regular expression `pattern`."""
    return [line for line in stderr.splitlines(keepends=True)
            if re.fullmatch(pattern, line)]


class PushesBesideWrites(unittest.TestCase):
    """A push never holds up the snapshot written to -o."""

    INTERVAL = 0.5
    WINDOW = 6  # seconds over which the rewrites are counted

    def test_interval_file_is_rewritten_while_pushes_hang(self):
        # The file is rewritten about every interval whatever the gateway
        # does; a push waited for before each write would allow one
        # rewrite in the window, or none.
        cases = [("silent", silent, b"[metric:counter] ticks 1\n"),
                 ("slow reader", slow_reader, many_names())]
        for name, serve, data in cases:
            with self.subTest(gateway=name), Gateway(serve) as gateway, \
                    tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "m.json")
                with Tool(["-q", "-f", "json", "-o", out, "--interval",
                           str(self.INTERVAL), "--push", gateway.url]) as tool:
                    tool.write(data)
                    wait_until("the first push to begin",
                               lambda: gateway.received > 0)
                    # Each rewrite renames a file of its own over the last.
                    seen = set()
                    end = time.monotonic() + self.WINDOW
                    while time.monotonic() < end:
                        try:
                            found = os.stat(out)
                        except FileNotFoundError:
                            pass
                        else:
                            seen.add((found.st_ino, found.st_mtime_ns))
                        time.sleep(0.02)
                    # Twelve intervals in the window.
                    self.assertGreaterEqual(len(seen), 4, "rewrites seen")
                    self.assertIsNone(tool.proc.poll())
                    tool.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(tool.wait(), 128 + signal.SIGTERM)
                self.assertRegex(tool.stderr, push_failed(
                    gateway.url, ABANDONED))

    def test_push_messages_never_land_inside_a_snapshot(self):
        # Standard error, read slowly, takes each snapshot for a good
        # while; a gateway that refuses every other push has something to
        # say after nearly every push, most of them during a snapshot.
        data = many_names(20_000)
        with Gateway(alternately(REFUSAL, OK)) as gateway, \
                Tool(["-q", "-f", "json", "-o", "/dev/stderr", "--interval",
                      "0.2", "--push", gateway.url],
                     slow_stderr=0.001) as tool:
            tool.write(data)
            wait_until("a dozen pushes", lambda: gateway.requests >= 12)
            tool.end_input()
            self.assertEqual(tool.wait(), 1)
            err = tool.stderr
        snapshots, rest = decode_snapshots(err)
        # Where a message cut into a snapshot, the JSON breaks.
        self.assertEqual(rest and where_it_breaks(rest), "",
                         "after %d whole snapshots" % len(snapshots))
        self.assertGreaterEqual(len(snapshots), 2)
        about_push = re.escape(b"metrics-tee: push to %s " %
                               gateway.url.encode()) + rb".*\n"
        self.assertGreaterEqual(len(messages(err, about_push)), 6)


class TerminationDuringPush(unittest.TestCase):
    """A termination signal ends a push to a gateway that takes the body
    far slower than it comes."""

    def test_sigterm_ends_the_push_at_once(self):
        data = many_names()
        cases = [
            # The input ended: the final push is under way.
            ("final push", [], True),
            # The signal stops a run whose interval push is under way, and
            # the final push then goes to the same slow gateway.
            ("interval push", ["--interval", "1"], False),
        ]
        for name, extra, end_input in cases:
            with self.subTest(name), Gateway(slow_reader) as gateway, \
                    tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "m.json")
                with Tool(["-q", "-f", "json", "-o", out, "--push",
                           gateway.url, *extra]) as tool:
                    tool.write(data)
                    if end_input:
                        tool.end_input()
                    # Every line folded and in the file, which does not
                    # wait for the push.
                    wait_until("a snapshot of every line in the file",
                               lambda: len(read_json_file(out) or ())
                               == MANY_NAMES)
                    wait_until("a push to begin",
                               lambda: gateway.received > 0)
                    self.assertIsNone(tool.proc.poll())
                    signalled = time.monotonic()
                    tool.proc.send_signal(signal.SIGTERM)
                    status = tool.wait()
                    took = time.monotonic() - signalled
                self.assertEqual(status, 128 + signal.SIGTERM, tool.stderr)
                self.assertLess(took, PROMPT, "exit after the signal")
                self.assertEqual(gateway.requests, 0)
                self.assertRegex(tool.stderr, push_failed(
                    gateway.url, ABANDONED))
                self.assertEqual(len(read_json_file(out)), MANY_NAMES)


class Replies(unittest.TestCase):
    """What the message says when a gateway's reply does not come whole."""

    HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            b"Content-Length: 0\r\nConnection: close\r\n\r\n")

    def test_what_the_message_says(self):
        half = self.HEAD[:len(self.HEAD) // 2]
        # Half as long again as the deadline for the whole head.
        slow = DEADLINE / len(self.HEAD) * 1.5
        cases = [
            ("silent", silent, rb"no reply \(the 10 s deadline passed\)"),
            ("closed at once", closes_at_once,
             rb"no reply \(the connection was closed\)"),
            ("half a head, byte by byte, then closed",
             byte_by_byte(half, 0.02, then_close=True),
             rb"reply incomplete \(the connection was closed\)"),
            ("a head byte by byte, slower than the deadline",
             byte_by_byte(self.HEAD, slow, then_close=False),
             rb"reply incomplete \(the 10 s deadline passed\)"),
            ("a refusal byte by byte",
             byte_by_byte(REFUSAL, 0.01, then_close=True),
             rb"status 500: storage full"),
            ("not HTTP", answers(b"SSH-2.0-OpenSSH_9.2\r\n\r\n"),
             rb"reply unreadable \(bad version\)"),
            ("a redirect", answers(
                b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\n"
                b"Content-Length: 6\r\nConnection: close\r\n\r\nmoved\n"),
             rb"status 307: moved \(redirects are not followed\)"),
            ("a whole head byte by byte, within the deadline",
             byte_by_byte(self.HEAD, 0.02, then_close=False), None),
        ]

        def push_to(serve):
            with Gateway(serve) as gateway:
                return gateway.url, run(["-q", "-o", os.devnull, "--push",
                                         gateway.url], SAMPLE)

        # Side by side: two of them wait out the deadline.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(push_to, [c[1] for c in cases]))
        for (name, _, reason), (url, result) in zip(cases, results):
            with self.subTest(name):
                if reason is None:
                    self.assertEqual((result.returncode, result.stderr),
                                     (0, b""))
                    continue
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr, rb"\A%s\Z" %
                                 push_failed(url, reason).pattern)


class RepeatedFailures(unittest.TestCase):
    """A failure that repeats is said once, and its end is said too; the
    exit status still tells that something failed."""

    def test_pushes(self):
        refused_503 = REFUSAL.replace(b"500 Internal Server Error",
                                      b"503 Service Unavailable")
        cases = [
            ("refused, then accepted", [REFUSAL] * 4 + [OK],
             [b"failed: status 500: storage full", b"succeeded again"]),
            ("refused twice over, then accepted",
             [REFUSAL] * 3 + [refused_503] * 3 + [OK],
             [b"failed: status 500: storage full",
              b"failed: status 503: storage full", b"succeeded again"]),
            ("refused throughout", [REFUSAL],
             [b"failed: status 500: storage full"]),
        ]
        for name, replies, said in cases:
            with self.subTest(name), Gateway(answers(*replies)) as gateway:
                with Tool(["-q", "--interval", "0.1", "--push",
                           gateway.url]) as tool:
                    tool.write(b"[metric:counter] ticks 1\n")
                    wait_until("pushes past the refusals",
                               lambda: gateway.requests >= len(replies) + 3)
                    tool.end_input()
                    self.assertEqual(tool.wait(), 1)
                about_push = re.escape(b"metrics-tee: push to %s " %
                                       gateway.url.encode()) + rb".*\n"
                self.assertEqual(messages(tool.stderr, about_push),
                                 [b"metrics-tee: push to %s %s\n" %
                                  (gateway.url.encode(), s) for s in said])

    def test_with_log_format_json_each_message_is_an_object_at_its_level(
            self):
        def log_lines(stderr):
            objects = [json.loads(line) for line in stderr.splitlines()]
            for line in objects:
                self.assertEqual(set(line), {"ts", "level", "msg"})
            return [(line["level"], line["msg"]) for line in objects]

        with self.subTest("nothing listening"):
            with socket.socket() as closed:
                closed.bind(("127.0.0.1", 0))
                url = "http://127.0.0.1:%d/metrics/job/x" % (
                    closed.getsockname()[1])
            result = run(["-q", "--log-format", "json", "--push", url],
                         SAMPLE)
            self.assertEqual(result.returncode, 1, result.stderr)
            said = log_lines(result.stderr)
            self.assertEqual(len(said), 1, result.stderr)
            self.assertEqual(said[0][0], "error")
            self.assertRegex(said[0][1], "^push to %s failed: " %
                             re.escape(url))
        # Beside a file written at the same interval, so that messages are
        # held while a snapshot is being written, and logged after it.
        with self.subTest("refused, then accepted"), \
                tempfile.TemporaryDirectory() as folder, \
                Gateway(answers(REFUSAL, REFUSAL, OK)) as gateway:
            with Tool(["-q", "--log-format", "json", "--interval", "0.02",
                       "-o", os.path.join(folder, "out"), "--push",
                       gateway.url]) as tool:
                tool.write(b"[metric:counter] ticks 1\n")
                wait_until("pushes past the refusals",
                           lambda: gateway.requests >= 5)
                tool.end_input()
                self.assertEqual(tool.wait(), 1)
            self.assertEqual(log_lines(tool.stderr), [
                ("error", "push to %s failed: status 500: storage full" %
                 gateway.url),
                ("info", "push to %s succeeded again" % gateway.url)])

    def test_a_refusal_cut_short_by_the_end_is_the_same_failure(self):
        # The run stops while an interval push waits for the body of its
        # refusal: that push ends with the status alone, which is still
        # the failure said already.
        with Gateway(body_after(REFUSAL, 0.3)) as gateway:
            with Tool(["-q", "--interval", "0.1", "--push",
                       gateway.url]) as tool:
                tool.write(b"[metric:counter] ticks 1\n")
                wait_until("a few refusals", lambda: gateway.requests >= 3)
                tool.end_input()
                self.assertEqual(tool.wait(), 1)
        about_push = re.escape(b"metrics-tee: push to %s " %
                               gateway.url.encode()) + rb".*\n"
        self.assertEqual(messages(tool.stderr, about_push),
                         [b"metrics-tee: push to %s failed: status 500: "
                          b"storage full\n" % gateway.url.encode()])

    def test_a_gateway_that_asks_for_time_gets_it(self):
        # 429 with Retry-After: the interval pushes until then are left
        # out; the final one is made whatever it asked.
        slow_down = (b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\n"
                     b"Content-Length: 10\r\nConnection: close\r\n\r\n"
                     b"slow down\n")
        with Gateway(answers(slow_down, OK)) as gateway:
            with Tool(["-q", "--interval", "0.1", "--push",
                       gateway.url]) as tool:
                tool.write(b"[metric:counter] ticks 1\n")
                wait_until("the first push", lambda: gateway.requests >= 1)
                time.sleep(1)  # ten intervals
                self.assertEqual(gateway.requests, 1)
                tool.end_input()
                self.assertEqual(tool.wait(), 1)
            self.assertEqual(gateway.requests, 2)
        self.assertIn(b"failed: status 429: slow down\n", tool.stderr)
        self.assertIn(b"succeeded again\n", tool.stderr)

    def test_output_file(self):
        with tempfile.TemporaryDirectory() as d:
            folder = os.path.join(d, "sub")
            os.mkdir(folder)
            out = os.path.join(folder, "m.json")
            about_out = re.escape(b"metrics-tee: %s: " % out.encode()) + \
                rb".*\n"

            def lose_folder():
                # Root passes every permission check; a file where the
                # folder was stops anyone.
                shutil.rmtree(folder)
                with open(folder, "w"):
                    pass

            def restore_folder():
                os.remove(folder)
                os.mkdir(folder)

            # (preexec_fn, what happens while it runs, what it must say)
            cases = [
                ("the folder goes, then comes back", None,
                 [b"Not a directory", b"snapshots are written again"]),
                # As a full disk would: each write fails alike.
                ("the file may not grow", with_file_size_limit(1 << 16),
                 [b"File too large"]),
            ]
            for name, limit, said in cases:
                with self.subTest(name), \
                        Tool(["-q", "-f", "json", "-o", out, "--interval",
                              "0.1"], preexec_fn=limit) as tool:
                    tool.write(b"[metric:counter] ticks 1\n")
                    wait_until("the first snapshot",
                               lambda: read_json_file(out) is not None)
                    if limit is None:
                        lose_folder()
                    else:
                        tool.write(many_names(4000))
                    wait_until("the failure said", lambda: messages(
                        tool.stderr, about_out))
                    time.sleep(1)  # ten intervals: ten failures alike
                    if limit is None:
                        restore_folder()
                        wait_until("the snapshot back in the file",
                                   lambda: read_json_file(out) is not None)
                    tool.end_input()
                    self.assertEqual(tool.wait(), 1)
                self.assertEqual(messages(tool.stderr, about_out),
                                 [b"metrics-tee: %s: %s\n" %
                                  (out.encode(), s) for s in said])
                os.remove(out)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True,
                   stdin=subprocess.DEVNULL, timeout=PATIENCE)


class TlsServer(Peer):
    """openssl s_server on a free port of 127.0.0.1, showing the
    certificate `cert` (with `cert`.key); ready once it accepts."""

    def __init__(self, folder, cert):
        super().__init__(lambda port: [
            "openssl", "s_server", "-quiet", "-www",
            "-accept", "127.0.0.1:%d" % port,
            "-cert", os.path.join(folder, cert + ".pem"),
            "-key", os.path.join(folder, cert + ".key")], None)

    def _ready(self, path):
        if self.proc.poll() is not None:
            raise AssertionError("exited with %d: %s" %
                                 (self.proc.returncode, self.output()))
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
        except OSError:
            return False
        return True


class TlsVerification(unittest.TestCase):
    """A push or remote write to a server whose certificate fails a check
    says which check, and names the URL without its credentials."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="publishing_test.")
        for ca in ("ca", "other_ca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=metrics-tee test " + ca,
                    "-keyout", cls.path(ca + ".key"),
                    "-out", cls.path(ca + ".pem"))
        # (name, subjectAltName, days): 0 days has expired a second on.
        for name, names, days in (
                ("good", "IP:127.0.0.1,DNS:localhost", 2),
                ("named_only", "DNS:localhost", 2),
                ("elsewhere", "IP:127.0.0.9,DNS:elsewhere.test", 2),
                ("expired", "IP:127.0.0.1,DNS:localhost", 0)):
            openssl("req", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                    "/CN=" + name, "-keyout", cls.path(name + ".key"),
                    "-out", cls.path(name + ".csr"))
            write_file(cls.path(name + ".ext"),
                       b"subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                       % names.encode())
            openssl("x509", "-req", "-in", cls.path(name + ".csr"),
                    "-CA", cls.path("ca.pem"), "-CAkey", cls.path("ca.key"),
                    "-CAcreateserial", "-days", str(days),
                    "-extfile", cls.path(name + ".ext"),
                    "-out", cls.path(name + ".pem"))
        time.sleep(1.1)  # past the expired one's end

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.folder, name)

    def test_each_failed_check_is_named(self):
        ca = ["--push-ca", self.path("ca.pem")]
        cases = [
            # (name, certificate, host, CA options, what OpenSSL says)
            ("no CA: the test CA is not in the system's store", "good",
             "127.0.0.1", [], "unable to get local issuer certificate"),
            ("another CA", "good", "127.0.0.1",
             ["--push-ca", self.path("other_ca.pem")],
             "unable to get local issuer certificate"),
            ("a name the certificate lacks", "elsewhere", "localhost", ca,
             "hostname mismatch"),
            ("an address without an IP name", "named_only", "127.0.0.1", ca,
             "IP address mismatch"),
            ("expired", "expired", "127.0.0.1", ca,
             "certificate has expired"),
        ]
        for name, cert, host, options, check in cases:
            with TlsServer(self.folder, cert) as server:
                base = "%s:%d" % (host, server.port)
                for via, url in (
                        ("--push", base + "/metrics/job/tee"),
                        ("--remote-write", base + "/api/v1/write")):
                    with self.subTest(name, via=via):
                        timeout = (["--remote-write-timeout", "1"]
                                   if via == "--remote-write" else [])
                        result = run(["-q", "-o", os.devnull, via,
                                      "https://alice:hunter2@" + url,
                                      *timeout, *options], SAMPLE)
                        said = ("push to" if via == "--push" else
                                "remote write to")
                        self.assertEqual(result.returncode, 1, result.stderr)
                        self.assertIn(
                            ("metrics-tee: %s https://%s failed: TLS "
                             "handshake failed (certificate verify failed: "
                             "%s)\n" % (said, url, check)).encode(),
                            result.stderr)
                        self.assertNotIn(b"hunter2", result.stderr)


if __name__ == "__main__":
    unittest.main()
