"""The shell commands that README.md, docs/*.md and the manual page's
EXAMPLES show, run as written.

Every ```sh block of the documents and every example of the manual page is
either run here or listed in NOT_RUNNABLE with the reason. A block is run
by /bin/sh in a scratch folder after the placeholders in PLACEHOLDERS are
replaced: the user's programs (long_job, app, ...) by a script that prints
metric lines, the hosts by a Pushgateway (plain, and over HTTPS with basic
auth) started here on 127.0.0.1 with a free port, the ports the tool
listens on by free ones, and the system's paths (/var, /etc, /run) by
folders in the scratch tree. A block that ends must exit 0 within
BLOCK_TIMEOUT; one that serves (SERVES) must answer /metrics with the
totals of its input, and is then stopped by its process group.

Run by ctest, which passes the binary's path in the METRICS_TEE
environment variable.
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import (PATIENCE, TOOL, Peer, free_port, request, stop_process,
                     wait_until)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAN_EXAMPLES = os.path.join(ROOT, "tools", "metrics-tee", "metrics-tee.h2m")
BLOCK_TIMEOUT = 60

# What the user's own programs print, in every block.
JOB_OUTPUT = (
    "starting\n"
    "[metric:counter] requests 1\n"
    "[metric:gauge] temp 20.5\n"
    "[metric:timer] render_ms 14\n"
    "[metric:timer] db_query_seconds 0.004\n"
    "[metric:counter] requests 2\n"
    "done\n")
JOBS = ("long_job", "run_benchmarks", "nightly_backup", "app")
PUSH_PASSWORD = "pusher's secret"
SCRAPE_PASSWORD = "scraper-secret"

# Block id (the document and the block's first line) -> why it is not run
# here.
NOT_RUNNABLE = {
    "README.md: scripts/demo":
        "installs packages and rebuilds the tree this test runs from",
    "README.md: scripts/package":
        "builds the Debian packages and installs them as root: "
        "tests/debian_package_test.sh does both",
    "docs/install.md: scripts/package":
        "builds the Debian packages and installs them as root: "
        "tests/debian_package_test.sh does both",
    "README.md: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release":
        "a whole build; install_and_consume installs the build at a "
        "scratch prefix and runs what it installed",
    "docs/install.md: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release":
        "a whole build; install_and_consume installs the build at a "
        "scratch prefix and runs what it installed",
    "docs/install.md: cmake -S . -B build":
        "builds the tree and runs every test, this one among them",
    "README.md: c++ -std=c++17 app.cc $(pkg-config --cflags --libs "
    "vorel-metrics) -o app":
        "needs the user's app.cc and an installed library; "
        "install_and_consume builds a program the same way",
    "docs/install.md: c++ -std=c++17 app.cc $(pkg-config --cflags --libs "
    "vorel-metrics) -o app":
        "needs the user's app.cc and an installed library; "
        "install_and_consume builds a program the same way",
    "docs/install.md: c++ -std=c++17 app.cc $(pkg-config --cflags --libs "
    "vorel-metrics) \\":
        "needs the user's app.cc and an installed library; "
        "install_and_consume builds a program the same way, with -Wl,-rpath",
    "docs/metrics-tee.md: # /etc/default/metrics-tee":
        "the contents of systemd's environment file, not commands",
    "docs/metrics-tee.md: systemctl enable --now metrics-tee":
        "needs systemd and root: tests/debian_package_test.sh installs the "
        "unit",
    "docs/metrics-tee.md: htpasswd -nBC 10 prometheus        "
    "# asks for the password":
        "asks for the password at the terminal",
    "docs/live-page.md: METRICS_TEE=build/tools/metrics-tee/metrics-tee \\":
        "a measurement that takes minutes, run by hand",
}
for _block in ("scripts/bench",
               "python3 bench/jobs_scaling.py build-release/tools/metrics-tee/"
               "metrics-tee --runs 15",
               "python3 bench/million_names.py build-release/tools/"
               "metrics-tee/metrics-tee \\",
               "python3 -c 'import sys; sys.stdout.writelines(\"[metric:"
               "counter] name_%d 1\\n\" % i for i in range(1000000))' > "
               "million.log",
               "python3 bench/whole_process.py build-release/tools/"
               "metrics-tee/metrics-tee --keep logs",
               "python3 bench/concurrent_scrapes.py build/tools/metrics-tee/"
               "metrics-tee --curl",
               "python3 bench/tls_cost.py build-release/tools/metrics-tee/"
               "metrics-tee \\",
               "python3 bench/compression.py build/tools/metrics-tee/"
               "metrics-tee --rounds 15",
               "python3 bench/remote_write_cost.py build/tools/metrics-tee/"
               "metrics-tee"):
    NOT_RUNNABLE["docs/performance.md: " + _block] = (
        "a benchmark of an optimised build (scripts/bench), minutes long, "
        "run by hand")



def not_runnable(block_id):
    """Whether the block is not run here: listed, or a benchmark of
    docs/performance.md (bench/ scripts, each minutes long)."""
    if block_id in NOT_RUNNABLE:
        return True
    path, first_line = block_id.split(": ", 1)
    return path == "docs/performance.md" and first_line.startswith(
        ("python3 bench/", "scripts/bench", "bench/"))


# The blocks that serve until they are stopped: the block id, and what
# /metrics must hold once the input is read.
SERVES = {
    "README.md: tail -F /var/log/app.log | metrics-tee -q --listen 9123":
        b"requests_total 3",
    "docs/live-page.md: tail -F /var/log/app.log | metrics-tee -q "
    "--listen 9123":
        b"requests_total 3",
    "README.md: mkdir -p /var/lib/metrics-tee": b"requests_total 6",
    "metrics-tee.h2m: metrics-tee -F -q --state state.json --listen :9123 "
    "app.log worker.log":
        b"requests_total 6",
}

# Blocks of a server and its client, for two terminals: the lines before
# the one that shows what the server says are started and kept serving;
# those after it must then end with 0 and print what is given here.
SERVER_AND_CLIENT = {
    "docs/metrics-tee.md: long_job | metrics-tee --listen 0.0.0.0:9123 "
    "--web-config /etc/metrics-tee/web.yml": (
        "# metrics-tee: listening on ", b"\nrequests_total 3\n"),
}


def markdown_blocks():
    """(id, text) of each ```sh block of README.md and docs/*.md."""
    fence = re.compile(r"^```(sh|shell|bash|console)\n(.*?)^```", re.S | re.M)
    for path in ["README.md"] + sorted(
            os.path.relpath(p, ROOT)
            for p in glob.glob(os.path.join(ROOT, "docs", "*.md"))):
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        for match in fence.finditer(text):
            body = match.group(2)
            yield "%s: %s" % (path, body.split("\n", 1)[0].strip()), body


def man_page_blocks():
    """(id, text) of each example in the manual page's EXAMPLES: a bold
    line set off with .RS and .RE, roff's escapes taken out."""
    with open(MAN_EXAMPLES, encoding="utf-8") as f:
        text = f.read()
    # "[=EXAMPLES]" takes the place of the section help2man makes of
    # --help's own examples.
    examples = re.split(r"^\[=?EXAMPLES\]$", text, 1, re.M)[1]
    examples = examples.split("\n[", 1)[0]
    for match in re.finditer(r"^\.RS\n\.B (.*)\n\.RE$", examples, re.M):
        command = re.sub(r"\\(.)", r"\1", match.group(1))
        yield "metrics-tee.h2m: " + command, command + "\n"


def all_blocks():
    return list(markdown_blocks()) + list(man_page_blocks())


def make_pki(folder):
    """A CA (ca.pem) and a certificate of it for 127.0.0.1 (server.pem,
    server.key) in `folder`."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True,
                       timeout=PATIENCE)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=docs test CA", "-keyout", path("ca.key"),
            "-out", path("ca.pem"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-subj", "/CN=gateway", "-keyout", path("server.key"),
            "-out", path("server.csr"))
    with open(path("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
            "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2",
            "-extfile", path("server.ext"), "-out", path("server.pem"))


def bcrypt_hash(user, password):
    line = subprocess.run(["htpasswd", "-nbBC", "10", user, password],
                          check=True, capture_output=True,
                          timeout=PATIENCE).stdout.decode()
    return line.strip().split(":", 1)[1]


class TlsGateway(Peer):
    """A Pushgateway over HTTPS that asks `user` for basic auth, ready
    once curl with the CA gets its /-/ready."""

    def __init__(self, folder, user, password):
        self.ca = os.path.join(folder, "ca.pem")
        self.auth = "%s:%s" % (user, password)
        config = os.path.join(folder, "gateway.yml")
        with open(config, "w") as f:
            f.write("tls_server_config:\n  cert_file: %s\n  key_file: %s\n"
                    "basic_auth_users:\n  %s: '%s'\n" % (
                        os.path.join(folder, "server.pem"),
                        os.path.join(folder, "server.key"), user,
                        bcrypt_hash(user, password)))
        super().__init__(lambda port: [
            "prometheus-pushgateway",
            "--web.listen-address=127.0.0.1:%d" % port,
            "--web.config.file=" + config, "--persistence.file=",
            "--log.level=warn"], "/-/ready")

    def _ready(self, path):
        if self.proc.poll() is not None:
            raise AssertionError("exited: " + self.output())
        return self.get(path) is not None

    def get(self, path):
        """The body of a 200 answer over HTTPS, or None."""
        result = subprocess.run(
            ["curl", "-sf", "--max-time", "5", "--cacert", self.ca, "-u",
             self.auth, "https://127.0.0.1:%d%s" % (self.port, path)],
            capture_output=True, timeout=PATIENCE)
        return result.stdout if result.returncode == 0 else None


class DocumentedCommands(unittest.TestCase):
    """Every documented shell block, run here or said why not."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="docs-commands-")
        pki = os.path.join(cls.scratch, "pki")
        os.mkdir(pki)
        make_pki(pki)
        cls.gateway = Peer(lambda port: [
            "prometheus-pushgateway", "--web.listen-address=127.0.0.1:%d" % port,
            "--persistence.file=", "--log.level=warn"], "/-/ready")
        cls.tls_gateway = TlsGateway(pki, "pusher", PUSH_PASSWORD)
        cls.ca = os.path.join(pki, "ca.pem")
        cls.web_config = (
            "tls_server_config:\n  cert_file: %s\n  key_file: %s\n"
            "basic_auth_users:\n  prometheus: '%s'\n" % (
                os.path.join(pki, "server.pem"),
                os.path.join(pki, "server.key"),
                bcrypt_hash("prometheus", SCRAPE_PASSWORD)))

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.tls_gateway.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def world(self):
        """A fresh scratch tree for one block: (root, environment). The
        root stands for /, and is also the block's working folder, which
        holds app.log and worker.log; bin/ on PATH holds metrics-tee and
        the user's programs."""
        root = tempfile.mkdtemp(dir=self.scratch)
        binaries = os.path.join(root, "bin")
        os.mkdir(binaries)
        os.symlink(os.path.abspath(TOOL), os.path.join(binaries, "metrics-tee"))
        for job in JOBS:
            path = os.path.join(binaries, job)
            with open(path, "w") as f:
                # A job that a server's block reads runs on, as a long
                # job would.
                f.write("#!/bin/sh\nprintf '%s'\n"
                        '[ -z "$DOCS_JOB_RUNS_ON" ] || exec sleep 600\n'
                        % JOB_OUTPUT.replace("%", "%%"))
            os.chmod(path, 0o755)
        for log in ("app.log", "worker.log", "var/log/app.log",
                    "var/log/worker.log"):
            os.makedirs(os.path.dirname(os.path.join(root, log)),
                        exist_ok=True)
            with open(os.path.join(root, log), "w") as f:
                f.write(JOB_OUTPUT)
        # What Debian's prometheus-node-exporter package makes.
        os.makedirs(os.path.join(root, "var/lib/prometheus/node-exporter"))
        os.makedirs(os.path.join(root, "run/secrets"))
        with open(os.path.join(root, "run/secrets/push"), "w") as f:
            f.write(PUSH_PASSWORD)
        os.makedirs(os.path.join(root, "etc/metrics-tee"))
        shutil.copy(self.ca, os.path.join(root, "etc/metrics-tee",
                                          "gateway-ca.pem"))
        shutil.copy(self.ca, os.path.join(root, "ca.pem"))
        with open(os.path.join(root, "etc/metrics-tee/web.yml"), "w") as f:
            f.write(self.web_config)
        env = dict(os.environ, PATH=binaries + ":" + os.environ["PATH"],
                   MANPAGER="cat", PAGER="cat", MANWIDTH="80")
        env.pop("METRICS_TEE_PUSH_PASSWORD", None)
        return root, env

    def prepared(self, text, root, port):
        """`text` with each placeholder of the documents replaced."""
        build = os.path.dirname(os.path.abspath(TOOL))
        placeholders = [
            # A crontab line's schedule.
            (r"(?m)^# m h dom mon dow.*\n", ""),
            (r"(?m)^\d+ \d+ \* \* \* +", ""),
            (r"\./run_benchmarks\b", "run_benchmarks"),
            (r"\bsudo ", ""),
            # Hosts: the Pushgateways started here.
            (r"127\.0\.0\.1:9091", "127.0.0.1:%d" % self.gateway.port),
            (r"https://gateway:9091",
             "https://127.0.0.1:%d" % self.tls_gateway.port),
            # The tool's own address, and the scraper's view of it.
            (r"\b0\.0\.0\.0:", "127.0.0.1:"),
            (r"https://host:", "https://127.0.0.1:"),
            (r"prometheus:PASSWORD\b", "prometheus:" + SCRAPE_PASSWORD),
            (r"\b9123\b", str(port)),
            # The build tree.
            (r"\bbuild/tools/metrics-tee/", build + "/"),
        ]
        for pattern, replacement in placeholders:
            text = re.sub(pattern, lambda _, r=replacement: r, text)
        # The system's folders.
        return re.sub(r"(?<![\w.$/-])/(var|etc|run|opt)/",
                      lambda m: "%s/%s/" % (root, m.group(1)), text)

    def test_every_block_is_run_or_said_why_not(self):
        ids = [block_id for block_id, _ in all_blocks()]
        self.assertGreater(len(ids), 20)
        self.assertEqual(set(NOT_RUNNABLE) - set(ids), set(),
                         "NOT_RUNNABLE names blocks the documents lack")
        self.assertEqual(set(SERVES) - set(ids), set(),
                         "SERVES names blocks the documents lack")
        self.assertEqual(set(CHECKS) - set(ids), set(),
                         "CHECKS names blocks the documents lack")
        self.assertEqual(set(SERVER_AND_CLIENT) - set(ids), set(),
                         "SERVER_AND_CLIENT names blocks the documents lack")
        self.assertEqual(set(NOT_RUNNABLE) & (set(SERVES) | set(CHECKS) |
                                              set(SERVER_AND_CLIENT)), set())
        man = [i for i in ids if i.startswith("metrics-tee.h2m: ")]
        self.assertEqual(len(man), 3, man)

    def test_blocks_that_end(self):
        ran = 0
        for block_id, text in all_blocks():
            if (not_runnable(block_id) or block_id in SERVES or
                    block_id in SERVER_AND_CLIENT):
                continue
            with self.subTest(block=block_id):
                root, env = self.world()
                script = self.prepared(text, root, free_port())
                result = subprocess.run(
                    ["/bin/sh", "-e", "-c", script], cwd=root, env=env,
                    capture_output=True, timeout=BLOCK_TIMEOUT,
                    stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0,
                                 "%s\n%s" % (script, result.stderr.decode()))
                for check in CHECKS.get(block_id, ()):
                    check(self, root, result)
                ran += 1
        self.assertGreaterEqual(ran, 10)

    def serving(self, script, root, env):
        """The block's shell, started in a session of its own, serving."""
        return subprocess.Popen(
            ["/bin/sh", "-e", "-c", script], cwd=root,
            env=dict(env, DOCS_JOB_RUNS_ON="1"), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)

    @staticmethod
    def still_serving(proc):
        if proc.poll() is not None:
            raise AssertionError("ended with %d: %s" % (
                proc.returncode, proc.stderr.read().decode()))

    def test_blocks_that_serve(self):
        for block_id, text in all_blocks():
            if block_id not in SERVES:
                continue
            with self.subTest(block=block_id):
                root, env = self.world()
                port = free_port()
                proc = self.serving(self.prepared(text, root, port), root, env)
                try:
                    def totals():
                        self.still_serving(proc)
                        try:
                            status, _, body = request(port, "/metrics")
                        except OSError:
                            return False
                        return status == 200 and SERVES[block_id] in body

                    wait_until("%s serving its totals" % block_id, totals,
                               timeout=BLOCK_TIMEOUT, pause=0.1)
                finally:
                    stop_group(proc)
                    proc.stderr.close()

    def test_servers_and_their_clients(self):
        for block_id, text in all_blocks():
            if block_id not in SERVER_AND_CLIENT:
                continue
            with self.subTest(block=block_id):
                said, wanted = SERVER_AND_CLIENT[block_id]
                server, _, client = text.partition("\n" + said)
                client = client.split("\n", 1)[1]
                self.assertTrue(server and client.strip(), text)
                root, env = self.world()
                port = free_port()
                proc = self.serving(self.prepared(server, root, port), root,
                                    env)
                client = self.prepared(client, root, port)
                try:
                    def answered():
                        self.still_serving(proc)
                        result = subprocess.run(
                            ["/bin/sh", "-e", "-c", client], cwd=root,
                            env=env, capture_output=True,
                            timeout=BLOCK_TIMEOUT, stdin=subprocess.DEVNULL)
                        return (result.returncode == 0 and
                                wanted in result.stdout)

                    wait_until("%s answering its client" % block_id, answered,
                               timeout=BLOCK_TIMEOUT, pause=0.2)
                finally:
                    stop_group(proc)
                    proc.stderr.close()


def stop_group(proc):
    """Stops the block's shell and all it started, by its process group."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            stop_process(proc, grace=PATIENCE, signum=signal.SIGKILL)


def file_holds(path, wanted):
    """A check that the file at `path` in the scratch root holds `wanted`."""
    def check(test, root, _):
        with open(os.path.join(root, path), "rb") as f:
            test.assertIn(wanted, f.read())
    return check


def stderr_holds(pattern):
    def check(test, _, result):
        test.assertRegex(result.stderr.decode(), pattern)
    return check


def stdout_holds(pattern):
    def check(test, _, result):
        test.assertRegex(result.stdout.decode(), pattern)
    return check


def pushed(job, tls=False):
    """A check that the group of `job` reached the Pushgateway."""
    def check(test, _, __):
        gateway = test.tls_gateway if tls else test.gateway
        body = (gateway.get("/metrics") or b"").decode()
        test.assertRegex(body, r'requests_total\{[^}]*job="%s"[^}]*\} 3' % job)
    return check


# What a block that ends must have done, beyond exiting 0.
CHECKS = {
    "README.md: ./run_benchmarks | metrics-tee --format prometheus -o "
    "bench.prom": [file_holds("bench.prom", b"\nrequests_total 3\n")],
    "README.md: long_job 2>&1 | metrics-tee": [
        stderr_holds(r"requests +counter +3\n"),
        file_holds("bench.prom", b"\nrequests_total 3\n")],
    "README.md: long_job 2>&1 | metrics-tee -f prometheus --interval 15 \\": [
        file_holds("var/lib/prometheus/node-exporter/job.prom",
                   b"\nrequests_total 3\n")],
    "docs/metrics-tee.md: long_job 2>&1 | metrics-tee -f prometheus \\": [
        file_holds("var/lib/prometheus/node-exporter/job.prom",
                   b"\nrequests_total 3\n")],
    "README.md: # m h dom mon dow  command": [pushed("backup")],
    "docs/metrics-tee.md: long_job | METRICS_TEE_PUSH_PASSWORD=$(cat "
    "/run/secrets/push) \\": [pushed("build", tls=True)],
    "README.md: app | metrics-tee -q --listen 9123 \\": [],
    "docs/formats.md: app | metrics-tee -f prometheus --histogram "
    "'render_*=5,10,25,50,100'": [
        stderr_holds(r'render_ms_bucket\{le="25"\} 1\n')],
    "README.md: man -l build/tools/metrics-tee/metrics-tee.1": [
        stdout_holds(r"EXAMPLES")],
    "docs/metrics-tee.md: openssl req -x509 -newkey ec -pkeyopt "
    "ec_paramgen_curve:prime256v1 -nodes \\": [
        file_holds("server.pem", b"-----BEGIN CERTIFICATE-----"),
        file_holds("server.key", b"PRIVATE KEY")],
    "metrics-tee.h2m: long_job 2>&1 | metrics-tee": [
        stderr_holds(r"requests +counter +3\n")],
    "metrics-tee.h2m: ./run_benchmarks | metrics-tee -q -f prometheus -o "
    "bench.prom": [file_holds("bench.prom", b"\nrequests_total 3\n")],
}


if __name__ == "__main__":
    unittest.main()
