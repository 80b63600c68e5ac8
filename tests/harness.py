"""What the Python tests of metrics-tee share: the tool, run to its end or
kept running on pipes; the servers it is tested against, started on free
ports of 127.0.0.1 and stopped by process id; waits that end as soon as what
they wait for is there; HTTP requests; readers of the snapshot formats; and
probes for what a system may refuse a test.

ctest runs each test file as `python3 tests/FILE.py`, which puts tests/ first
on sys.path, so that `import harness` finds this file. The tool is found
through METRICS_TEE, and the sanitizers it is built with, if any, are named
in METRICS_TEE_SANITIZE (as "address,undefined").
"""

import functools
import http.client
import ipaddress
import json
import math
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOOL = os.environ.get("METRICS_TEE", "metrics-tee")
SANITIZERS = tuple(s for s in os.environ.get("METRICS_TEE_SANITIZE",
                                             "").split(",") if s)

# Long enough for anything that should happen at once, on a loaded machine
# under a sanitizer: waits end as soon as what they wait for is there.
PATIENCE = 60

# A short log with every kind of metric line and a malformed one.
SAMPLE = (
    b"starting\n"
    b"[metric:counter] requests 1\n"
    b"[metric:gauge] temp 20.5\n"
    b"[metric:counter] requests 2\n"
    b"[metric:gauge] temp 19\n"
    b"[metric:counter] requests\n"  # marked, but malformed
    b"[metric:timer] render 14\n"
    b"done\n"
)
# The snapshot of SAMPLE, as parse_json reads it.
SAMPLE_TOTALS = {
    "render": ("unrecognized", 14.0),
    "requests": ("counter", 3.0),
    "temp": ("gauge", 19.0),
}


# Running the tool -----------------------------------------------------------

def run(args, stdin=b"", timeout=2 * PATIENCE, **kwargs):
    """The completed run of the tool with `args`, fed `stdin`, its output
    and errors captured."""
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True,
                          timeout=timeout, **kwargs)


def without_quarantine(env=None):
    """`env` (by default this process's environment) with AddressSanitizer
    told to keep no freed memory aside to catch its reuse, which would show
    as growth: without that, peak memory means the same in every build."""
    env = dict(os.environ if env is None else env)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [
        env.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
        "thread_local_quarantine_size_kb=0"]))
    return env


def run_measured(args, stdin=None, data=(), stdout=subprocess.DEVNULL,
                 env=None, timeout=5 * PATIENCE):
    """Runs the tool with standard input from the file object `stdin`, or
    fed `data` (an iterable of bytes) through a pipe, and standard output to
    `stdout`. Returns (status, stderr, peak resident memory in KiB), the
    peak as /usr/bin/time reads it: a child forked from this process would
    count this interpreter's memory as its own."""
    with tempfile.NamedTemporaryFile() as peak, \
            tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(
            ["/usr/bin/time", "-f", "%M", "-o", peak.name, TOOL, *args],
            stdin=subprocess.PIPE if stdin is None else stdin,
            stdout=stdout, stderr=err, env=env)
        try:
            if stdin is None:
                try:
                    for piece in data:
                        proc.stdin.write(piece)
                finally:
                    proc.stdin.close()
            status = proc.wait(timeout=timeout)
        finally:
            stop_process(proc, signum=signal.SIGKILL)
        err.seek(0)
        return status, err.read(), int(peak.read())


def with_file_size_limit(limit):
    """For preexec_fn: files written may not grow past `limit` bytes, and
    the write that would is refused (EFBIG) instead of killing the process."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def stop_process(proc, grace=5, signum=signal.SIGTERM):
    """Ends `proc`, which the test started, by its process id: `signum`
    (None to send nothing, when it has been asked to end already), up to
    `grace` seconds to exit, then SIGKILL. Returns its exit status."""
    if proc.poll() is None and signum is not None:
        proc.send_signal(signum)
    try:
        return proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(timeout=PATIENCE)


class PipeReader:
    """Reads a descriptor to its end in a thread, as fast as it comes or, a
    slow reader, in sips of `sip` bytes with `pause` seconds between them,
    so that a writer finds the pipe full again and again. It starts after
    `delay` seconds."""

    def __init__(self, fd, sip=1 << 16, pause=0.0, delay=0.0):
        self._fd, self._sip, self._pause, self._delay = fd, sip, pause, delay
        self._got = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        time.sleep(self._delay)
        while True:
            piece = os.read(self._fd, self._sip)
            if not piece:
                return
            with self._lock:
                self._got.append(piece)
            if self._pause:
                time.sleep(self._pause)

    def data(self):
        """All that it has read so far."""
        with self._lock:
            joined = b"".join(self._got)
            self._got = [joined]
            return joined

    def join(self, timeout=PATIENCE):
        """Waits for it to read to the end; returns whether it did."""
        self._thread.join(timeout=timeout)
        return not self._thread.is_alive()


class Tool:
    """metrics-tee reading a pipe that the test writes to. Its standard
    error is gathered by a thread; its standard output goes to `stdout` (a
    file object, or subprocess.PIPE for the test to read). Used in a with
    statement, or with close() called at the end. With `slow_stderr`,
    standard error is read slowly, in 4 KiB sips that many seconds apart."""

    LISTENING = re.compile(
        rb"metrics-tee: listening on (https?://([^ ]+):(\d+))/metrics\n")

    def __init__(self, args, stdout=subprocess.DEVNULL, slow_stderr=None,
                 **kwargs):
        self.proc = subprocess.Popen([TOOL, *args], stdin=subprocess.PIPE,
                                     stdout=stdout, stderr=subprocess.PIPE,
                                     bufsize=0, **kwargs)
        fd = self.proc.stderr.fileno()
        self._reader = (PipeReader(fd) if slow_stderr is None else
                        PipeReader(fd, sip=4096, pause=slow_stderr))

    @property
    def stderr(self):
        """What it has written to standard error so far."""
        return self._reader.data()

    def _listening(self, timeout):
        found = wait_until("the listening message", lambda: self.LISTENING.
                           search(self.stderr) or self.proc.poll() is not None,
                           timeout=timeout)
        if found is True:
            raise AssertionError("exited: %r" % self.stderr)
        return found

    def port(self, timeout=PATIENCE):
        """The port it listens on, from what it says on standard error."""
        return int(self._listening(timeout).group(3))

    def url(self, timeout=PATIENCE):
        """The address of its page, http://HOST:PORT/ (https:// over TLS),
        as it says it."""
        return self._listening(timeout).group(1).decode() + "/"

    def write(self, data):
        """Writes all of `data` to its input."""
        view = memoryview(data)
        while view:
            view = view[self.proc.stdin.write(view):]

    def end_input(self):
        self.proc.stdin.close()

    def wait(self, timeout=PATIENCE):
        """The exit status, once standard error is read to its end too."""
        status = self.proc.wait(timeout=timeout)
        if not self._reader.join(timeout=timeout):
            raise AssertionError("standard error not read to its end in "
                                 "%g s" % timeout)
        return status

    def stop(self, grace=20):
        """Ends the run with SIGTERM, as a user would, or SIGKILL when it
        does not end within `grace` seconds; returns the exit status."""
        status = stop_process(self.proc, grace)
        self._reader.join(timeout=PATIENCE)
        return status

    def close(self):
        """Kills it if it is still running, waits for it and closes its
        pipes; again, it does nothing."""
        if self.proc.poll() is None:
            self.proc.kill()
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.proc.wait(timeout=PATIENCE)
        self._reader.join(timeout=PATIENCE)
        self.proc.stderr.close()
        if self.proc.stdout:
            self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Waiting and peers ----------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=PATIENCE, pause=0.02):
    """Calls `check` until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(pause)


def request(port, path, method="GET", headers=None, host="127.0.0.1",
            timeout=PATIENCE):
    """(status, headers, body) of one request on a connection of its own."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    finally:
        conn.close()


def get_or_none(port, path):
    """The body of a 200 reply, or None when the server is not there yet."""
    try:
        status, _, body = request(port, path)
    except OSError:
        return None
    return body if status == 200 else None


def raw_exchange(port, data):
    """Sends `data` and returns all that comes back until the server closes
    the connection."""
    with socket.create_connection(("127.0.0.1", port),
                                  timeout=PATIENCE) as s:
        s.sendall(data)
        got = b""
        while True:
            piece = s.recv(1 << 16)
            if not piece:
                return got
            got += piece


class Peer:
    """A server program started on a free port of 127.0.0.1 and ready to
    serve: `command(port)` gives its command line, `ready_path` the page
    that answers 200 once it is ready. Stopped by its process id, in a with
    statement or by stop()."""

    def __init__(self, command, ready_path):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command(self.port),
                                     stdout=self.log, stderr=self.log,
                                     stdin=subprocess.DEVNULL)
        try:
            wait_until("%s to be ready" % command(self.port)[0],
                       lambda: self._ready(ready_path), pause=0.1)
        except BaseException:
            self.stop()
            raise

    def _ready(self, path):
        if self.proc.poll() is not None:
            raise AssertionError("exited with %d: %s" %
                                 (self.proc.returncode, self.output()))
        return get_or_none(self.port, path) is not None

    def get(self, path):
        status, _, body = request(self.port, path)
        if status != 200:
            raise AssertionError("%s: %d %r" % (path, status, body))
        return body

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-3000:]

    def stop(self):
        if self.log.closed:
            return
        stop_process(self.proc, signum=signal.SIGKILL)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def prometheus_scraping(target, directory, job="tee"):
    """A Prometheus server that scrapes 127.0.0.1:`target` every second as
    job `job`, keeping its configuration and data in `directory`."""
    config = os.path.join(directory, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n"
                "  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: %s\n"
                "    static_configs:\n"
                "      - targets: ['127.0.0.1:%d']\n" % (job, target))
    return Peer(lambda port: [
        "prometheus", "--config.file=" + config,
        "--storage.tsdb.path=" + os.path.join(directory, "data"),
        "--web.listen-address=127.0.0.1:%d" % port,
        "--log.level=warn"], "/-/ready")


# Reading what the tool writes -----------------------------------------------

def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def reject_constant(name):
    raise ValueError("not strict JSON: " + name)


def parse_json(text):
    """{name: (type, value)} of a JSON snapshot, read as strict JSON: NaN
    and Infinity literals are refused."""
    metrics = json.loads(text, parse_constant=reject_constant,
                         parse_int=float)  # keeps the sign of -0
    out = {}
    for m in metrics:
        value = m["value"]
        if isinstance(value, str):
            value = {"NaN": math.nan, "+Inf": math.inf,
                     "-Inf": -math.inf}[value]
        out[m["name"]] = (m["type"], float(value))
    return out


# A line of the tool's own on standard error.
MESSAGE = re.compile(r"(?m)^metrics-tee: .*\n")


def decode_snapshots(text):
    """Reads `text`, written in JSON format by the tool, as its whole lines
    of messages ("metrics-tee: ...") and JSON snapshots one after another.
    Returns the snapshots, decoded, and the rest of the text from where it
    stops being either ("" when it is all read): a snapshot still being
    written, or anything else."""
    decoder = json.JSONDecoder()
    text = MESSAGE.sub("", text.decode(errors="replace"))
    found, at = [], 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            return found, ""
        try:
            value, at = decoder.raw_decode(text, at)
        except json.JSONDecodeError:
            return found, text[at:]
        found.append(value)


def where_it_breaks(rest):
    """Where `rest`, the text after the last whole snapshot that
    decode_snapshots read, stops being JSON: its line there, and the line's
    number in `rest`."""
    try:
        json.JSONDecoder().raw_decode(rest)
    except json.JSONDecodeError as error:
        return "line %d: %r" % (error.lineno,
                                rest.splitlines()[error.lineno - 1][:200])
    return "%r" % rest[:200]


def json_snapshots(text):
    """{name: value} of each whole JSON snapshot written one after another
    into `text`, among the tool's messages; one being written is not there
    yet."""
    return [{m["name"]: m["value"] for m in snapshot}
            for snapshot in decode_snapshots(text)[0]]


def read_json_file(path):
    """{name: value} of the JSON snapshot in the file, or None while there
    is none."""
    try:
        return json_snapshots(read_file(path))[0]
    except (FileNotFoundError, IndexError):
        return None


def parse_exposition(text, plain=False):
    """{series: value} and {family: type} of Prometheus text; a series is
    its name with its labels as written. With `plain`, every line that is
    not a comment must be a bare name and a value, as the tool writes names
    without labels."""
    samples, types = {}, {}
    for line in text.decode().splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            types[name] = kind
        elif plain and not line.startswith("#"):
            name, value = line.split(" ")
            samples[name] = float(value)
        elif line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            samples[series] = float(value)
    return samples, types


def labels_of(series):
    """The labels of a series as written in a scrape: name{a="x",b="y"}."""
    if "{" not in series:
        return series, {}
    name, rest = series.split("{", 1)
    return name, dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', rest))


def promtool_check(text):
    """(exit status, report) of `promtool check metrics` on `text`: its
    errors and lint findings."""
    result = subprocess.run(["promtool", "check", "metrics"], input=text,
                            capture_output=True, timeout=PATIENCE)
    return result.returncode, (result.stdout + result.stderr).decode()


def reference_totals(data):
    """What the metric lines of `data` add up to, as {name: (type, value)},
    for generated inputs whose values are plain decimal numbers."""
    totals = {}
    for line in data.split(b"\n"):
        if b"[metric:" not in line:
            continue
        tokens = re.split(b" +", line)
        if len(tokens) != 3:
            continue
        tag, name, value = tokens
        kind = {b"[metric:counter]": "counter",
                b"[metric:gauge]": "gauge"}.get(tag, "unrecognized")
        value = float(value)
        key = name.decode("latin-1")
        if key not in totals:
            totals[key] = (kind, value)
        elif totals[key][0] == kind:
            totals[key] = (kind, totals[key][1] + value
                           if kind == "counter" else value)
    return totals


# What a system may refuse ---------------------------------------------------
#
# Each probe returns why this system refuses what it looks for, or None where
# it grants it; a test that needs it calls needs(), which skips the test with
# that reason. A build machine (CI's too) grants all of them: only chroots,
# containers and the like refuse them.

def needs(test, *probes):
    """Skips `test` with the reason where the system refuses it what one
    of `probes` looks for."""
    for probe in probes:
        refusal = probe()
        if refusal:
            test.skipTest(refusal)


@functools.lru_cache(maxsize=None)
def namespace_refusal():
    """Whether an unprivileged process may have a user and a network
    namespace of its own (a chroot, or a container without the privilege,
    refuses them)."""
    command = ["unshare", "--map-root-user", "--net", "true"]
    try:
        result = subprocess.run(command, capture_output=True,
                                timeout=PATIENCE)
    except FileNotFoundError:
        return "no unshare program for a namespace of its own"
    if result.returncode == 0:
        return None
    return "this system refuses a user and network namespace: %s: %s" % (
        " ".join(command), result.stderr.decode(errors="replace").strip())


@functools.lru_cache(maxsize=None)
def localhost_refusal():
    """Whether the name localhost leads to this machine's loopback (without
    /etc/hosts, it may not resolve at all)."""
    try:
        found = socket.getaddrinfo("localhost", None, type=socket.SOCK_STREAM)
    except OSError as error:
        return "the name localhost does not resolve here: %s" % error
    outside = sorted({address for *_, (address, *_) in found
                      if not ipaddress.ip_address(address).is_loopback})
    if outside:
        return "localhost resolves to %s here, which is not loopback" % (
            ", ".join(outside))
    return None


@functools.lru_cache(maxsize=None)
def ipv6_loopback_refusal():
    """Whether there is an IPv6 loopback address to listen on."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError as error:
        return "no IPv6 loopback to listen on here: [::1]: %s" % error
    return None


NOBODY = 65534


def as_unprivileged_user():
    """For preexec_fn: as root, become nobody, whom permissions stop."""
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


@functools.lru_cache(maxsize=None)
def nobody_refusal():
    """As root, whether a file can be given to the user nobody and a process
    become nobody (a user namespace that maps root alone allows neither).
    Not root, the question does not arise."""
    if os.geteuid() != 0:
        return None
    with tempfile.NamedTemporaryFile() as f:
        try:
            os.chown(f.name, NOBODY, NOBODY)
        except OSError as error:
            return "root cannot give a file to nobody (%d) here: %s" % (
                NOBODY, error.strerror)
    result = subprocess.run(
        [sys.executable, "-c", "import os; os.setgroups([]); "
         "os.setgid(%d); os.setuid(%d)" % (NOBODY, NOBODY)],
        capture_output=True, timeout=PATIENCE)
    if result.returncode != 0:
        said = result.stderr.decode(errors="replace").strip().splitlines()
        return "root cannot become nobody (%d) here: %s" % (
            NOBODY, said[-1] if said else "exit %d" % result.returncode)
    return None


def saved_state(path):
    """The --state file at `path` as a dict, with the journal beside it
    applied as far as the tool's loader would: each whole record's counts
    and files, and its metrics by name (those gone left out). None while
    there is no state to read."""
    try:
        with open(path) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return None
    try:
        with open(path + ".journal") as f:
            lines = f.read().split("\n")
    except OSError:
        return state
    header = json.loads(lines[0]) if lines[0] else {}
    if header.get("generation") != state.get("generation"):
        return state
    metrics = {m.get("name"): m for m in state["metrics"]}
    for line in lines[1:-1]:  # the last, after the final newline, is not
        try:                  # one whole
            record = json.loads(line)
        except ValueError:
            break
        gone = set(record.pop("gone"))
        metrics = {n: m for n, m in metrics.items()
                   if m["first_seen"] not in gone}
        metrics.update((m.get("name"), m) for m in record.pop("metrics"))
        state.update(record)
    state["metrics"] = [metrics[n] for n in sorted(metrics, key=lambda n: (
        n or "").encode("utf-8", "surrogateescape"))]
    return state
