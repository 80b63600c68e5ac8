"""Tests of `metrics-tee --listen ... --web-config FILE`: HTTPS, client
certificates, basic auth and extra headers, against the real programs.

Run by ctest, which passes the binary's path in METRICS_TEE. Each class
makes its own certificates with `openssl req` and `openssl x509` in a
temporary folder (a test CA, a server certificate for 127.0.0.1 and
localhost, a client certificate, and one of another CA) and its bcrypt
hashes with `htpasswd -nbBC 10` (apache2-utils); the tool, curl, `openssl
s_client`, a Prometheus server and headless Chromium talk to each other on
free ports of 127.0.0.1 only. The files of tests/data/web-config/ are the
configurations good and bad, each copied beside the certificates.
"""

import base64
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import (PATIENCE, SAMPLE, Peer, Tool, raw_exchange, read_file,
                     wait_until, write_file)

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                    "web-config")
CHALLENGE = 'Basic realm="metrics-tee"'
ROUTES = ("/", "/metrics", "/metrics.json", "/status.json", "/-/healthy",
          "/-/ready")


def command(*args, check=True):
    """The completed run of a program the test uses, its output captured."""
    result = subprocess.run(list(args), capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=PATIENCE)
    if check and result.returncode != 0:
        raise AssertionError("%s: %s" % (args, result.stderr.decode()))
    return result


class Pki:
    """Certificates and keys in `folder`: the CA `ca` and another,
    `other_ca`; `server`, for 127.0.0.1 and localhost, and `renewed`, its
    successor, both of `ca`; the client certificates `client`, of `ca`,
    and `stranger`, of `other_ca`. NAME.pem and NAME.key each."""

    def __init__(self, folder):
        self.folder = folder
        for name in ("ca", "other_ca"):
            command("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=metrics-tee test " + name,
                    "-keyout", self.path(name + ".key"),
                    "-out", self.path(name + ".pem"))
        # RSA, for the TLS 1.2 suites named ECDHE_RSA.
        server = ("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "extendedKeyUsage=serverAuth\n")
        self.issue("server", "ca", server, rsa=True)
        self.issue("renewed", "ca", server, rsa=True)
        self.issue("client", "ca", "extendedKeyUsage=clientAuth\n")
        self.issue("stranger", "other_ca", "extendedKeyUsage=clientAuth\n")

    def path(self, name):
        return os.path.join(self.folder, name)

    def issue(self, name, ca, extensions, rsa=False):
        key = (["-newkey", "rsa:2048"] if rsa else
               ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"])
        command("openssl", "req", *key, "-nodes", "-subj", "/CN=" + name,
                "-keyout", self.path(name + ".key"),
                "-out", self.path(name + ".csr"))
        write_file(self.path(name + ".ext"), extensions.encode())
        command("openssl", "x509", "-req", "-in", self.path(name + ".csr"),
                "-CA", self.path(ca + ".pem"), "-CAkey", self.path(ca + ".key"),
                "-CAcreateserial", "-days", "2",
                "-extfile", self.path(name + ".ext"),
                "-out", self.path(name + ".pem"))

    def der(self, name):
        """The DER bytes of certificate NAME.pem."""
        return ssl.PEM_cert_to_DER_cert(read_file(self.path(name + ".pem"))
                                        .decode())


def bcrypt_hash(user, password):
    line = command("htpasswd", "-nbBC", "10", user, password).stdout.decode()
    return line.strip().split(":", 1)[1]


def curl(url, *args):
    """(curl's exit status, the HTTP status, the headers by lower-case name,
    the body) of one request."""
    result = command("curl", "-sS", "-i", "--max-time", str(PATIENCE), *args,
                     url, check=False)
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return result.returncode, status, headers, body


def served_certificate(port, cafile):
    """The DER bytes of the certificate the server shows a new
    connection."""
    context = ssl.create_default_context(cafile=cafile)
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        with context.wrap_socket(s, server_hostname="127.0.0.1") as tls:
            return tls.getpeercert(binary_form=True)


def listening_tool(config, *args):
    """metrics-tee serving with `config` on a free loopback port, its input
    a pipe."""
    return Tool(["-q", "-o", os.devnull, "--listen", "127.0.0.1:0",
                 "--web-config", config, *args])


class Fixture(unittest.TestCase):
    """A folder with the certificates, and alice's hash (password
    "secret") for the configurations."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.pki = Pki(cls.folder.name)
        cls.alice = bcrypt_hash("alice", "secret")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    @classmethod
    def config(cls, text, name="web.yml"):
        path = cls.pki.path(name)
        write_file(path, text.replace("@ALICE_HASH@", cls.alice).encode())
        return path

    def serve(self, text, *args, name="web.yml"):
        tool = listening_tool(self.config(text, name), *args)
        self.addCleanup(tool.close)
        tool.write(SAMPLE)
        return tool, tool.port()


TLS_AND_AUTH = """\
tls_server_config:
  cert_file: server.pem
  key_file: server.key
basic_auth_users:
  alice: '@ALICE_HASH@'
  bob: '@ALICE_HASH@'
http_server_config:
  headers:
    X-Frame-Options: deny
"""


class Serving(Fixture):
    """HTTPS with basic auth: what curl and openssl s_client are given."""

    def setUp(self):
        self.tool, self.port = self.serve(TLS_AND_AUTH)
        self.url = "https://127.0.0.1:%d" % self.port
        self.ca = self.pki.path("ca.pem")
        self.assertEqual(self.tool.url(), self.url + "/")

    def test_every_route_is_served_to_the_right_credentials_only(self):
        wait_until("the sample folded", lambda: b"requests_total 3" in curl(
            self.url + "/metrics", "--cacert", self.ca, "-u",
            "alice:secret")[3])
        for path in ROUTES:
            with self.subTest(path=path):
                code, status, headers, body = curl(
                    self.url + path, "--cacert", self.ca, "-u",
                    "alice:secret")
                self.assertEqual((code, status), (0, 200), body)
                self.assertEqual(headers["x-frame-options"], "deny")
                self.assertNotIn("www-authenticate", headers)
            # No credentials, a wrong password, an empty one, a password
            # of someone else's, a user who does not exist, a scheme
            # other than Basic.
            for refused in (["-u", "alice:wrong"], [], ["-u", "alice:"],
                            ["-u", "bob:wrong"], ["-u", "carol:secret"],
                            ["-H", "Authorization: Bearer alice:secret"]):
                with self.subTest(path=path, credentials=refused):
                    code, status, headers, body = curl(
                        self.url + path, "--cacert", self.ca, *refused)
                    self.assertEqual((code, status), (0, 401))
                    self.assertEqual(headers["www-authenticate"], CHALLENGE)
                    self.assertEqual(headers["x-frame-options"], "deny")
                    self.assertEqual(body, b"unauthorized\n")
        # A path that is not served tells nothing to a stranger either.
        self.assertEqual(curl(self.url + "/nothing", "--cacert", self.ca)[1],
                         401)
        self.assertEqual(curl(self.url + "/nothing", "--cacert", self.ca,
                              "-u", "alice:secret")[1], 404)

    def test_the_server_is_known_by_the_ca_only(self):
        # 60: the peer's certificate cannot be verified.
        self.assertEqual(curl(self.url + "/metrics", "-u",
                              "alice:secret")[0], 60)
        other = self.pki.path("other_ca.pem")
        self.assertEqual(curl(self.url + "/metrics", "--cacert", other, "-u",
                              "alice:secret")[0], 60)
        # By name too: the certificate is for localhost as well.
        code, status, _, _ = curl(
            "https://localhost:%d/metrics" % self.port, "--resolve",
            "localhost:%d:127.0.0.1" % self.port, "--cacert", self.ca, "-u",
            "alice:secret")
        self.assertEqual((code, status), (0, 200))

    def test_tls_1_2_and_1_3_are_served_and_older_versions_refused(self):
        for flag, protocol in (("-tls1_2", "TLSv1.2"), ("-tls1_3", "TLSv1.3")):
            with self.subTest(flag=flag):
                result = command("openssl", "s_client", flag, "-connect",
                                 "127.0.0.1:%d" % self.port, "-CAfile",
                                 self.ca, "-verify_return_error")
                self.assertIn("New, %s," % protocol, result.stdout.decode())
        for flag in ("-tls1_1", "-tls1"):
            with self.subTest(flag=flag):
                # At security level 0 the client would speak them.
                result = command("openssl", "s_client", flag, "-cipher",
                                 "DEFAULT:@SECLEVEL=0", "-connect",
                                 "127.0.0.1:%d" % self.port, check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(b"alert protocol version", result.stderr)
        code, status, _, _ = curl(self.url + "/metrics", "--cacert", self.ca,
                                  "-u", "alice:secret", "--tls-max", "1.2")
        self.assertEqual((code, status), (0, 200))

    def test_tls_1_2_offers_ecdhe_with_aead_only_by_default(self):
        # The server's key is RSA: static RSA key exchange, CBC and SHA-1
        # would be on offer but for the default list.
        for suite, served in (("ECDHE-RSA-AES128-GCM-SHA256", True),
                              ("ECDHE-RSA-AES256-GCM-SHA384", True),
                              ("ECDHE-RSA-CHACHA20-POLY1305", True),
                              ("AES128-GCM-SHA256", False),
                              ("AES128-SHA", False),
                              ("ECDHE-RSA-AES128-SHA", False),
                              ("ECDHE-RSA-AES256-SHA384", False)):
            with self.subTest(suite=suite):
                result = command("openssl", "s_client", "-tls1_2", "-cipher",
                                 suite, "-connect",
                                 "127.0.0.1:%d" % self.port, "-CAfile",
                                 self.ca, check=False)
                self.assertEqual(result.returncode == 0, served,
                                 result.stderr)
                if served:
                    self.assertIn("Cipher is %s" % suite,
                                  result.stdout.decode())

    def test_min_and_max_version_are_kept(self):
        # Each configuration refuses the version it leaves out, and serves
        # the other.
        for bound, refused, served in (("min_version: TLS13", "-tls1_2",
                                        "-tls1_3"),
                                       ("max_version: TLS12", "-tls1_3",
                                        "-tls1_2")):
            with self.subTest(bound=bound):
                tool, port = self.serve(
                    "tls_server_config:\n  cert_file: server.pem\n"
                    "  key_file: server.key\n  %s\n" % bound,
                    name="bounded.yml")
                address = "127.0.0.1:%d" % port
                result = command("openssl", "s_client", refused, "-connect",
                                 address, "-CAfile", self.ca, check=False)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(b"alert protocol version", result.stderr)
                result = command("openssl", "s_client", served, "-connect",
                                 address, "-CAfile", self.ca,
                                 "-verify_return_error")
                protocol = "TLSv1.3" if served == "-tls1_3" else "TLSv1.2"
                self.assertIn("New, %s," % protocol, result.stdout.decode())
                tool.close()

    def test_plain_http_to_the_tls_port_is_told_to_use_https(self):
        started = time.monotonic()
        got = raw_exchange(self.port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        # Well before the head's 10 s: the handshake fails on the first
        # bytes, which are answered in plain HTTP, then the server closes.
        self.assertLess(time.monotonic() - started, 5)
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 400 "), got)
        self.assertIn(b"HTTPS", body)
        self.assertNotIn(b"requests", got)
        code, status, headers, body = curl(
            self.url.replace("https", "http") + "/metrics", "-u",
            "alice:secret")
        self.assertEqual((code, status), (0, 400))
        self.assertEqual(headers["x-frame-options"], "deny")
        self.assertIn(b"speaks HTTPS", body)

    def test_the_handshake_counts_against_the_head_deadline(self):
        context = ssl.create_default_context(cafile=self.ca)
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port),
                                      timeout=PATIENCE) as s:
            time.sleep(6)  # silent for most of the 10 s
            with context.wrap_socket(s, server_hostname="127.0.0.1") as tls:
                # Handshaken, and silent again: closed 10 s after it came,
                # not 10 s after the handshake.
                self.assertEqual(tls.recv(4096), b"")
        elapsed = time.monotonic() - started
        self.assertGreater(elapsed, 9)
        self.assertLess(elapsed, 14)

    def test_a_password_once_checked_is_remembered_only_as_given(self):
        # Many scrapes of the right password, and wrong ones between them:
        # each answer is right.
        for attempt in range(3):
            for credentials, status in (("alice:secret", 200),
                                        ("alice:secreT", 401),
                                        ("bob:secret", 200),
                                        ("alice:secret2", 401)):
                with self.subTest(attempt=attempt, credentials=credentials):
                    self.assertEqual(curl(self.url + "/status.json",
                                          "--cacert", self.ca, "-u",
                                          credentials)[1], status)


class SlowClients(Fixture):
    """The progress deadline over TLS: a client that takes a large response
    slowly keeps it, one that takes nothing loses it."""

    def test_a_slow_reader_is_served_and_a_stalled_one_cut(self):
        tool = listening_tool(self.config(
            "tls_server_config:\n  cert_file: server.pem\n"
            "  key_file: server.key\n"))
        self.addCleanup(tool.close)
        names = 200000
        tool.write(b"".join(b"[metric:counter] series_%06d 1\n" % i
                            for i in range(names)))
        ca = self.pki.path("ca.pem")
        wait_until("every name served", lambda: curl(
            tool.url() + "metrics", "--cacert", ca)[3].count(
                b"\nseries_") == names, pause=0.2)
        context = ssl.create_default_context(cafile=ca)

        def connect():
            s = socket.create_connection(("127.0.0.1", tool.port()),
                                         timeout=PATIENCE)
            tls = context.wrap_socket(s, server_hostname="127.0.0.1")
            tls.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            return tls

        slow, stalled = connect(), connect()
        self.addCleanup(slow.close)
        self.addCleanup(stalled.close)
        # 16 KiB a second: a piece of 256 KiB takes the slow reader longer
        # than the 10 s deadline, but it takes bytes all along.
        taken = 0
        deadline = time.monotonic() + 22
        while time.monotonic() < deadline:
            piece = slow.recv(4096)
            self.assertTrue(piece, "cut after %d bytes" % taken)
            taken += len(piece)
            time.sleep(0.25)
        # The one that took nothing was cut: what it can still read ends
        # before the body does.
        got = b""
        while True:
            piece = stalled.recv(1 << 16)
            if not piece:
                break
            got += piece
        self.assertGreater(len(got), 0)
        self.assertNotIn(b"\r\n0\r\n\r\n", got)  # no last chunk
        self.assertLess(got.count(b"\nseries_"), names)


def tls_get(port, cafile, path, authorization=None):
    """The status of a GET of `path` over HTTPS, on a connection of its
    own."""
    context = ssl.create_default_context(cafile=cafile)
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        with context.wrap_socket(s, server_hostname="127.0.0.1") as tls:
            head = "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % path
            if authorization:
                head += "Authorization: %s\r\n" % authorization
            tls.sendall((head + "\r\n").encode())
            got = b""
            while True:
                piece = tls.recv(65536)
                if not piece:
                    break
                got += piece
    return int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/") else 0


def in_threads(count, work):
    """Runs `work(i)` on `count` threads, and returns their results."""
    results = [None] * count

    def run(i):
        results[i] = work(i)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=4 * PATIENCE)
    return results


class Hostile(Fixture):
    """Clients that would take the endpoint from its scraper: connections
    that handshake and close at once, and a flood of wrong passwords."""

    def scraping_beside(self, port, work, count, authorization=None):
        """Runs `work` on `count` threads while a scraper asks for
        /metrics; returns the scraper's statuses and the workers'
        results."""
        done = threading.Event()
        statuses = []

        def scrape():
            while not done.is_set():
                statuses.append(tls_get(port, self.pki.path("ca.pem"),
                                        "/metrics", authorization))
                time.sleep(0.05)
        scraper = threading.Thread(target=scrape)
        scraper.start()
        try:
            results = in_threads(count, work)
        finally:
            done.set()
            scraper.join(timeout=PATIENCE)
        return statuses, results

    def test_connections_closed_after_the_handshake_free_their_places(self):
        # 16 places: a closed connection that held its place for the head's
        # 10 s would have the server refuse handshakes after the 16th.
        _, port = self.serve("tls_server_config:\n  cert_file: server.pem\n"
                             "  key_file: server.key\n",
                             "--max-connections", "16")
        context = ssl.create_default_context(cafile=self.pki.path("ca.pem"))

        def churn(_):
            refused = 0
            for _ in range(60):
                try:
                    with socket.create_connection(("127.0.0.1", port),
                                                  timeout=PATIENCE) as s:
                        with context.wrap_socket(
                                s, server_hostname="127.0.0.1"):
                            pass
                except (OSError, ssl.SSLError):
                    refused += 1
            return refused
        statuses, refused = self.scraping_beside(port, churn, 6)
        self.assertEqual(refused, [0] * 6)
        self.assertTrue(statuses)
        self.assertEqual(set(statuses), {200}, statuses)

    def test_a_password_flood_leaves_a_remembered_scraper_served(self):
        tool, port = self.serve(TLS_AND_AUTH)
        right = "Basic " + base64.b64encode(b"alice:secret").decode()
        wrong = "Basic " + base64.b64encode(b"alice:wrong").decode()
        ca = self.pki.path("ca.pem")
        self.assertEqual(tls_get(port, ca, "/metrics", right), 200)

        def flood(_):
            answers = set()
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                answers.add(tls_get(port, ca, "/metrics", wrong))
            return answers
        statuses, answers = self.scraping_beside(port, flood, 24, right)
        self.assertEqual(set().union(*answers), {401})
        self.assertTrue(statuses)
        self.assertEqual(set(statuses), {200}, statuses)
        # The address failed too often: even the right password, not yet
        # remembered for bob, is refused at once until its bucket refills.
        bob = "Basic " + base64.b64encode(b"bob:secret").decode()
        started = time.monotonic()
        self.assertEqual(tls_get(port, ca, "/metrics", bob), 401)
        self.assertLess(time.monotonic() - started, 1)
        wait_until("the bucket refilled", lambda: tls_get(
            port, ca, "/metrics", bob) == 200, pause=0.5)

    def test_a_certificate_replaced_by_a_fifo_or_deleted_is_reported(self):
        cert, key = self.pki.path("fifo.pem"), self.pki.path("fifo.key")
        shutil.copyfile(self.pki.path("server.pem"), cert)
        shutil.copyfile(self.pki.path("server.key"), key)
        tool, port = self.serve("tls_server_config:\n  cert_file: fifo.pem\n"
                                "  key_file: fifo.key\n", name="fifo.yml")
        ca = self.pki.path("ca.pem")
        os.remove(cert)
        wait_until("the loss said", lambda: b"fifo.pem: No such file" in
                   tool.stderr, pause=0.2)
        self.assertNotIn(b"not a PEM", tool.stderr)
        os.mkfifo(cert)
        wait_until("the FIFO refused", lambda: b"fifo.pem: not a regular file"
                   in tool.stderr, pause=0.2)
        # Accepts go on with the certificate loaded before, and a
        # termination signal still ends the run.
        self.assertEqual(tls_get(port, ca, "/metrics"), 200)
        self.assertEqual(tool.stop(), 143, tool.stderr)


class ClientCertificates(Fixture):
    """Each client_auth_type against a client without a certificate, with
    one of the CA and with one of another CA."""

    def test_each_client_auth_type(self):
        # type: served without a certificate, with the CA's client
        # certificate, with a stranger's.
        cases = {
            "NoClientCert": (True, True, True),
            "RequestClientCert": (True, True, True),
            "RequireAnyClientCert": (False, True, True),
            "VerifyClientCertIfGiven": (True, True, False),
            "RequireAndVerifyClientCert": (False, True, False),
        }
        clients = {
            "none": [],
            "client": ["--cert", self.pki.path("client.pem"), "--key",
                       self.pki.path("client.key")],
            "stranger": ["--cert", self.pki.path("stranger.pem"), "--key",
                         self.pki.path("stranger.key")],
        }
        for kind, served in cases.items():
            ca = ("  client_ca_file: ca.pem\n" if "Verify" in kind else "")
            tool, port = self.serve(
                "tls_server_config:\n  cert_file: server.pem\n"
                "  key_file: server.key\n  client_auth_type: %s\n%s" %
                (kind, ca))
            for (client, args), expected in zip(clients.items(), served):
                for version in ("1.2", "1.3"):
                    with self.subTest(type=kind, client=client,
                                      tls=version):
                        code, status, _, _ = curl(
                            "https://127.0.0.1:%d/metrics" % port,
                            "--cacert", self.pki.path("ca.pem"),
                            "--tlsv" + version, "--tls-max", version, *args)
                        if expected:
                            self.assertEqual((code, status), (0, 200))
                        else:
                            self.assertNotEqual(code, 0)
                            self.assertEqual(status, 0)
            tool.close()


# Each bad file of tests/data/web-config/ and the exact message, {dir} the
# folder it is copied to.
BAD_FILES = {
    "unknown_key.yml": "tls_server_config.cert_fle: unknown key",
    "unknown_section.yml": "tls_config: unknown key",
    "client_ca_without_verifying_type.yml":
        "tls_server_config.client_ca_file: set, but client_auth_type "
        "verifies no client certificate (use VerifyClientCertIfGiven or "
        "RequireAndVerifyClientCert)",
    "verifying_type_without_ca.yml":
        "tls_server_config.client_auth_type: verifies client certificates, "
        "but client_ca_file is not set",
    "unknown_client_auth_type.yml":
        "tls_server_config.client_auth_type: unknown type "
        "'RequireClientCert'",
    "missing_cert_file.yml":
        "tls_server_config.cert_file: {dir}/absent.pem: No such file or "
        "directory",
    "no_key_file.yml": "tls_server_config.key_file: missing",
    "key_of_another_certificate.yml":
        "tls_server_config.key_file: {dir}/renewed.key does not match the "
        "certificate in {dir}/server.pem",
    "certificate_not_pem.yml":
        "tls_server_config.cert_file: {dir}/server.key: not a PEM "
        "certificate",
    "tls11.yml": "tls_server_config.min_version: TLS11 is not served (use "
                 "TLS12 or TLS13)",
    "unknown_cipher_suite.yml":
        "tls_server_config.cipher_suites[1]: unknown TLS 1.2 cipher suite "
        "'TLS_RSA_WITH_RC4_128_MD5'",
    "header_not_allowed.yml":
        "http_server_config.headers.Set-Cookie: not a header that may be "
        "set (use Content-Security-Policy, X-Frame-Options, "
        "X-Content-Type-Options, X-XSS-Protection or "
        "Strict-Transport-Security)",
    "header_value_with_newline.yml":
        "http_server_config.headers.Content-Security-Policy: the value must "
        "have no CR, LF or NUL",
    "not_bcrypt.yml":
        "basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$; "
        "make one with htpasswd -nbBC 10 USER PASSWORD)",
    "users_not_a_mapping.yml": "basic_auth_users: must be a mapping",
}


class Configuration(Fixture):
    """The files of tests/data/web-config/, good and bad."""

    def copy(self, name):
        path = self.pki.path(name)
        shutil.copyfile(os.path.join(DATA, name), path)
        self.config(read_file(path).decode(), name)
        return path

    def test_a_bad_file_stops_the_run_before_any_input_is_read(self):
        on_disk = sorted(n for n in os.listdir(DATA)
                         if n not in ("empty.yml", "everything.yml"))
        self.assertEqual(on_disk, sorted([*BAD_FILES, "not_yaml.yml"]))
        expected = dict(BAD_FILES)
        # Where yaml-cpp stopped, and its words.
        expected["not_yaml.yml"] = ("line 3, column 1: not YAML (end of "
                                    "sequence flow not found)")
        for name, error in expected.items():
            with self.subTest(file=name):
                path = self.copy(name)
                proc = subprocess.run(
                    [os.environ.get("METRICS_TEE", "metrics-tee"), "--listen",
                     "127.0.0.1:0", "--web-config", path],
                    input=SAMPLE, capture_output=True, timeout=PATIENCE)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, b"")  # not a byte copied
                self.assertEqual(proc.stderr.decode(),
                                 "metrics-tee: %s: %s\n" % (
                                     path, error.format(dir=self.folder.name)))

    def test_a_missing_file_and_web_config_without_listen(self):
        proc = subprocess.run(
            [os.environ.get("METRICS_TEE", "metrics-tee"), "--listen",
             "127.0.0.1:0", "--web-config", self.pki.path("absent.yml")],
            input=SAMPLE, capture_output=True, timeout=PATIENCE)
        self.assertEqual((proc.returncode, proc.stdout), (2, b""))
        self.assertEqual(proc.stderr.decode(),
                         "metrics-tee: %s: No such file or directory\n" %
                         self.pki.path("absent.yml"))
        proc = subprocess.run(
            [os.environ.get("METRICS_TEE", "metrics-tee"), "--web-config",
             self.copy("empty.yml")], input=SAMPLE, capture_output=True,
            timeout=PATIENCE)
        self.assertEqual(proc.returncode, 2)
        self.assertIn(b"--web-config needs --listen", proc.stderr)

    def test_an_empty_file_serves_plain_http_to_anyone(self):
        tool = listening_tool(self.copy("empty.yml"))
        self.addCleanup(tool.close)
        tool.write(SAMPLE)
        self.assertTrue(tool.url().startswith("http://"))
        wait_until("the sample", lambda: b"requests_total 3" in curl(
            tool.url() + "metrics")[3])

    def test_every_key_at_once(self):
        tool = listening_tool(self.copy("everything.yml"))
        self.addCleanup(tool.close)
        tool.write(SAMPLE)
        url = tool.url()
        ca = self.pki.path("ca.pem")
        code, status, headers, body = curl(url + "metrics", "--cacert", ca,
                                           "-u", "alice:secret")
        self.assertEqual((code, status), (0, 200), body)
        self.assertEqual(
            {name: headers[name] for name in (
                "content-security-policy", "x-frame-options",
                "x-content-type-options", "x-xss-protection",
                "strict-transport-security")},
            {"content-security-policy": "default-src 'self'",
             "x-frame-options": "deny", "x-content-type-options": "nosniff",
             "x-xss-protection": "1; mode=block",
             "strict-transport-security": "max-age=31536000"})
        # VerifyClientCertIfGiven: a stranger's certificate is refused.
        self.assertNotEqual(curl(url + "metrics", "--cacert", ca, "-u",
                                 "alice:secret", "--cert",
                                 self.pki.path("stranger.pem"), "--key",
                                 self.pki.path("stranger.key"))[0], 0)
        # TLS 1.2 with the one suite named, on X25519.
        result = command("openssl", "s_client", "-tls1_2", "-connect",
                         "127.0.0.1:%d" % tool.port(), "-CAfile", ca)
        self.assertIn("Cipher is ECDHE-RSA-AES128-GCM-SHA256",
                      result.stdout.decode())
        self.assertRegex(result.stdout.decode(),
                         r"Server Temp Key: X25519")
        result = command("openssl", "s_client", "-tls1_2", "-cipher",
                         "ECDHE-RSA-AES256-GCM-SHA384", "-connect",
                         "127.0.0.1:%d" % tool.port(), check=False)
        self.assertNotEqual(result.returncode, 0)
        result = command("openssl", "s_client", "-tls1_2", "-groups",
                         "P-384", "-connect", "127.0.0.1:%d" % tool.port(),
                         check=False)
        self.assertNotEqual(result.returncode, 0)


class Rotation(Fixture):
    """Certificates renewed on disk while the endpoint serves."""

    def test_a_renewed_certificate_is_served_and_a_broken_one_is_not(self):
        cert, key = self.pki.path("live.pem"), self.pki.path("live.key")
        shutil.copyfile(self.pki.path("server.pem"), cert)
        shutil.copyfile(self.pki.path("server.key"), key)
        tool, port = self.serve("tls_server_config:\n  cert_file: live.pem\n"
                                "  key_file: live.key\n")
        ca = self.pki.path("ca.pem")
        self.assertEqual(served_certificate(port, ca), self.pki.der("server"))

        # A certificate whose key has not come yet does not load: the old
        # pair is served meanwhile, and the failure is said once.
        shutil.copyfile(self.pki.path("renewed.pem"), cert + ".new")
        os.replace(cert + ".new", cert)
        # A new connection has the files looked at again.
        wait_until("the failure said", lambda: served_certificate(
            port, ca) and b"still serving" in tool.stderr, pause=0.2)
        deadline = time.monotonic() + 2.5  # a look or two more
        while time.monotonic() < deadline:
            self.assertEqual(served_certificate(port, ca),
                             self.pki.der("server"))
            time.sleep(0.2)
        self.assertEqual(tool.stderr.count(b"still serving"), 1, tool.stderr)
        self.assertIn(b"live.key does not match the certificate in",
                      tool.stderr)
        # Scrapes go on meanwhile.
        self.assertEqual(curl("https://127.0.0.1:%d/metrics" % port,
                              "--cacert", ca)[1], 200)

        # Its key comes: the renewed pair is served from then on.
        shutil.copyfile(self.pki.path("renewed.key"), key + ".new")
        os.replace(key + ".new", key)
        wait_until("the renewed certificate", lambda: served_certificate(
            port, ca) == self.pki.der("renewed"), pause=0.2)
        self.assertIn(b"loaded the renewed certificate", tool.stderr)

        # A file cut short keeps the renewed pair served.
        write_file(cert, read_file(self.pki.path("server.pem"))[:100])
        wait_until("the second failure said", lambda: served_certificate(
            port, ca) and tool.stderr.count(b"still serving") == 2,
            pause=0.2)
        self.assertEqual(served_certificate(port, ca),
                         self.pki.der("renewed"))
        self.assertEqual(curl("https://127.0.0.1:%d/metrics" % port,
                              "--cacert", ca)[1], 200)
        tool.end_input()
        self.assertEqual(tool.wait(), 0, tool.stderr)


class PrometheusScrape(Fixture):
    """A Prometheus server scraping over HTTPS with basic auth."""

    def test_prometheus_scrapes_with_its_ca_and_credentials(self):
        tool, target = self.serve(TLS_AND_AUTH)
        folder = self.folder.name
        config = os.path.join(folder, "prometheus.yml")
        job = ("  - job_name: %s\n    scheme: https\n"
               "    tls_config:\n      ca_file: %s\n"
               "    basic_auth:\n      username: alice\n"
               "      password: %s\n"
               "    static_configs:\n      - targets: ['127.0.0.1:%d']\n")
        write_file(config, (
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n" +
            job % ("tee", self.pki.path("ca.pem"), "secret", target) +
            job % ("wrong", self.pki.path("ca.pem"), "wrong", target) +
            job % ("stranger", self.pki.path("other_ca.pem"), "secret",
                   target)).encode())
        with Peer(lambda port: [
                "prometheus", "--config.file=" + config,
                "--storage.tsdb.path=" + os.path.join(folder, "data"),
                "--web.listen-address=127.0.0.1:%d" % port,
                "--log.level=warn"], "/-/ready") as prom:

            def query(expression):
                body = prom.get("/api/v1/query?" + urllib.parse.urlencode(
                    {"query": expression}))
                return {r["metric"].get("job"): r["value"][1]
                        for r in json.loads(body)["data"]["result"]}

            wait_until("three scrapes", lambda: len(query("up")) == 3,
                       pause=0.2)
            wait_until("requests_total", lambda: query(
                "requests_total") == {"tee": "3"}, pause=0.2)
            self.assertEqual(query("up"),
                             {"tee": "1", "wrong": "0", "stranger": "0"})


class LivePageOverHttps(Fixture):
    """The live page in headless Chromium over HTTPS, the test CA in the
    browser's own certificate store and the credentials given when the
    server asks for them."""

    def test_the_page_loads_and_follows_the_input(self):
        if shutil.which("certutil") is None:
            self.skipTest("no certutil (libnss3-tools) for Chromium's "
                          "certificate store")
        from live_page_test import Browser, row_cell
        tool, _ = self.serve(TLS_AND_AUTH)
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        store = "sql:" + os.path.join(home.name, ".pki", "nssdb")
        os.makedirs(os.path.join(home.name, ".pki", "nssdb"))
        command("certutil", "-d", store, "-N", "--empty-password")
        command("certutil", "-d", store, "-A", "-n", "metrics-tee test ca",
                "-t", "C,,", "-i", self.pki.path("ca.pem"))
        browser = Browser(home=home.name)
        self.addCleanup(browser.close)
        # Every request the page makes waits for the test, which answers
        # the server's challenge with alice's credentials.
        browser.send("Fetch.enable", {"handleAuthRequests": True,
                                      "patterns": [{"urlPattern": "*"}]})
        challenges = []

        def answer(event):
            params = event["params"]
            if event["method"] == "Fetch.requestPaused":
                browser.send("Fetch.continueRequest",
                             {"requestId": params["requestId"]})
            elif event["method"] == "Fetch.authRequired":
                challenges.append(params["authChallenge"])
                browser.send("Fetch.continueWithAuth", {
                    "requestId": params["requestId"],
                    "authChallengeResponse": {
                        "response": "ProvideCredentials",
                        "username": "alice", "password": "secret"}})

        browser.on_event = answer
        browser.open(tool.url())
        browser.wait_for(row_cell("requests", "value") + " === '3'",
                         "requests 3")
        tool.write(b"[metric:counter] requests 4\n")
        browser.wait_for(row_cell("requests", "value") + " === '7'",
                         "requests 7")
        self.assertTrue(challenges)
        self.assertEqual({(c["scheme"], c["realm"]) for c in challenges},
                         {("basic", "metrics-tee")})
        # Served over TLS, the CA trusted: no certificate error was
        # passed over.
        self.assertEqual(browser.evaluate("location.protocol"), "https:")
        self.assertTrue(browser.evaluate("window.isSecureContext"))


class TlsPeer(Peer):
    """A server program with --web.config.file (Prometheus or the
    Pushgateway) on a free port of 127.0.0.1, ready once `ready_path`
    answers 200 over HTTPS to curl with the test CA and alice's
    credentials. Stopped by its process id."""

    def __init__(self, command_line, ready_path, ca):
        self.ca = ca
        super().__init__(command_line, ready_path)

    def _ready(self, path):
        return self.get(path)[1] == 200

    def get(self, path):
        """curl()'s reply over HTTPS, as alice."""
        if self.proc.poll() is not None:
            raise AssertionError("exited with %d: %s" %
                                 (self.proc.returncode, self.output()))
        return curl("https://127.0.0.1:%d%s" % (self.port, path),
                    "--cacert", self.ca, "-u", "alice:secret")


class PushOverHttps(Fixture):
    """--push and --remote-write to HTTPS servers that ask for basic auth:
    a Pushgateway and a Prometheus server, each with a web configuration
    of its own."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.peer_config = cls.config(
            "tls_server_config:\n  cert_file: server.pem\n"
            "  key_file: server.key\n"
            "basic_auth_users:\n  alice: '@ALICE_HASH@'\n", "peer.yml")

    def pushgateway(self):
        gateway = TlsPeer(lambda port: [
            "prometheus-pushgateway",
            "--web.listen-address=127.0.0.1:%d" % port,
            "--web.config.file=" + self.peer_config, "--persistence.file=",
            "--log.level=warn"], "/-/ready", self.pki.path("ca.pem"))
        self.addCleanup(gateway.stop)
        return gateway

    def push(self, url, *args, env=None):
        return subprocess.run(
            [os.environ.get("METRICS_TEE", "metrics-tee"), "-q", "-o",
             os.devnull, "--push", url, *args], input=SAMPLE, capture_output=True,
            timeout=PATIENCE, env=dict(os.environ, **(env or {})))

    def test_push_with_the_url_credentials_or_push_user(self):
        gateway = self.pushgateway()
        base = "127.0.0.1:%d/metrics/job/" % gateway.port
        ca = ["--push-ca", self.pki.path("ca.pem")]
        for job, url, args, env in (
                ("from_url", "https://alice:secret@" + base + "from_url", ca,
                 None),
                ("from_env", "https://" + base + "from_env",
                 [*ca, "--push-user", "alice"],
                 {"METRICS_TEE_PUSH_PASSWORD": "secret"}),
                # %-escaped user-info is decoded: "secre%74" is "secret".
                ("escaped", "https://alice:secre%74@" + base + "escaped", ca,
                 None)):
            with self.subTest(job=job):
                result = self.push(url, *args, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                body = gateway.get("/metrics")[3].decode()
                self.assertRegex(body, r'requests_total\{[^}]*job="%s"[^}]*\} 3'
                                 % job)

    def test_a_push_fails_for_a_wrong_password_or_an_unknown_server(self):
        gateway = self.pushgateway()
        base = "127.0.0.1:%d/metrics/job/tee" % gateway.port
        ca = ["--push-ca", self.pki.path("ca.pem")]
        cases = (
            ("https://alice:hunter2@" + base, ca,
             "push to https://%s failed: status 401" % base),
            # The test CA is not in the system's store.
            ("https://alice:secret@" + base, [],
             "push to https://%s failed: TLS handshake failed "
             "(certificate verify failed" % base),
            ("https://alice:secret@" + base,
             ["--push-ca", self.pki.path("other_ca.pem")],
             "push to https://%s failed: TLS handshake failed "
             "(certificate verify failed" % base),
            # The certificate is for 127.0.0.1 and localhost only.
            ("https://alice:secret@127.0.0.2:%d/metrics/job/tee" %
             gateway.port, ca, None),
        )
        for url, args, message in cases:
            with self.subTest(url=url, args=args):
                result = self.push(url, *args)
                self.assertEqual(result.returncode, 1, result.stderr)
                if message:
                    self.assertIn(message.encode(), result.stderr)
                # No password is ever shown.
                self.assertNotIn(b"hunter2", result.stderr)
                self.assertNotIn(b"secret", result.stderr)
        self.assertNotRegex(gateway.get("/metrics")[3].decode(),
                            r'\nrequests_total\{')

    def test_credentials_are_refused_where_they_would_travel_in_clear(self):
        cases = (
            (["--push", "http://alice:hunter2@127.0.0.1:9/metrics/job/a"],
             None, "--push: credentials in 'http://127.0.0.1:9/metrics/job/a' "
                   "would be sent in the clear (use https://)"),
            (["--remote-write", "http://alice:hunter2@127.0.0.1:9/write"],
             None, "--remote-write: credentials in 'http://127.0.0.1:9/write' "
                   "would be sent in the clear (use https://)"),
            (["--push", "http://127.0.0.1:9/metrics/job/a", "--push-user",
              "alice"], {"METRICS_TEE_PUSH_PASSWORD": "hunter2"},
             "--push-user needs an https:// --push or --remote-write URL"),
            (["--push", "https://127.0.0.1:9/metrics/job/a", "--push-user",
              "alice"], None,
             "--push-user needs the password in METRICS_TEE_PUSH_PASSWORD"),
            (["--push", "https://alice:hunter2@127.0.0.1:9/metrics/jab/a"],
             None, "bad --push 'https://127.0.0.1:9/metrics/jab/a': the path "
                   "must be /metrics/job/JOB[/LABEL/VALUE]..."),
            (["--push", "https://alice:hunter2@127.0.0.1:9/metrics/job/a",
              "--push-ca", self.pki.path("absent.pem")], None,
             "cannot verify https://127.0.0.1:9/metrics/job/a: %s: No such "
             "file or directory" % self.pki.path("absent.pem")),
        )
        for args, env, message in cases:
            with self.subTest(args=args):
                environment = dict(os.environ, **(env or {}))
                environment.pop("METRICS_TEE_PUSH_PASSWORD", None) \
                    if env is None else None
                result = subprocess.run(
                    [os.environ.get("METRICS_TEE", "metrics-tee"), *args],
                    input=SAMPLE, capture_output=True, timeout=PATIENCE,
                    env=environment)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode().splitlines()[0],
                                 "metrics-tee: " + message)
                self.assertNotIn(b"hunter2", result.stderr)

    def test_remote_write_to_prometheus_over_https(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        config = os.path.join(folder.name, "prometheus.yml")
        write_file(config, b"global:\n  scrape_interval: 1h\n")
        prometheus = TlsPeer(lambda port: [
            "prometheus", "--config.file=" + config,
            "--storage.tsdb.path=" + os.path.join(folder.name, "data"),
            "--web.enable-remote-write-receiver",
            "--web.config.file=" + self.peer_config,
            "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"],
            "/-/ready", self.pki.path("ca.pem"))
        self.addCleanup(prometheus.stop)
        receiver = "127.0.0.1:%d/api/v1/write" % prometheus.port
        tool = Tool(["-q", "--remote-write", "https://alice:secret@" + receiver,
                     "--push-ca", self.pki.path("ca.pem"),
                     "--remote-write-label", "job=tee", "--interval", "0.2",
                     "--listen", "127.0.0.1:0", "--self-metrics"])
        self.addCleanup(tool.close)
        tool.write(SAMPLE)
        # The receiver's self-metrics name it without the credentials.
        samples = wait_until("samples sent", lambda: re.search(
            rb'metrics_tee_remote_write_samples_total\{url="([^"]*)"\} [1-9]',
            curl(tool.url() + "metrics")[3]))
        self.assertEqual(samples.group(1).decode(), "https://" + receiver)
        tool.end_input()
        self.assertEqual(tool.wait(), 0, tool.stderr)
        self.assertNotIn(b"secret", tool.stderr)

        def query(expression):
            body = prometheus.get("/api/v1/query?" + urllib.parse.urlencode(
                {"query": expression}))[3]
            return [r["value"][1] for r in json.loads(body)["data"]["result"]]

        wait_until("the series", lambda: query(
            'requests_total{job="tee"}') == ["3"], pause=0.2)


if __name__ == "__main__":
    unittest.main()
