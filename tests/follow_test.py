"""metrics-tee --follow against the real thing: log files rotated by
Debian's logrotate (create, nocreate, copytruncate) with a configuration of
the test's own, by mv, by cp then truncate, deleted and created again; a
writer that keeps the file open or opens it for every line; partial lines
across a rotation; several files at once. Each case compares the final
totals with the lines written. Every case runs with inotify and with the
polling that stands in where inotify is unavailable.

Then --state: runs killed with SIGKILL at random moments while a writer
appends and rotates, whose totals must end as one run's; state files that
cannot be used, refused and left as they are; values carried across runs of
plain inputs.

Run by ctest, which passes the binary's path in METRICS_TEE.
"""

import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (PATIENCE, SAMPLE, TOOL, needs, parse_json, read_file,
                     reference_totals, request, run, saved_state,
                     stop_process, wait_until, write_file)

LOGROTATE = "/usr/sbin/logrotate"


def inotify_refusal():
    """Why this system gives a process no inotify instance, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(0)
    if fd < 0:
        return "no inotify here: inotify_init1: %s" % os.strerror(
            ctypes.get_errno())
    os.close(fd)
    return None


def logrotate_refusal():
    if not os.access(LOGROTATE, os.X_OK):
        return "no %s to rotate with" % LOGROTATE
    return None


def inotify_descriptors(pid):
    """How many inotify instances process `pid` holds."""
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == \
                    "anon_inode:inotify":
                count += 1
        except OSError:
            pass
    return count


class Follower:
    """metrics-tee -F over `paths`, serving on a free port, its snapshot at
    the end in JSON in `folder`/final.json. With `poll`, inotify is left
    unused. Stopped by process id."""

    def __init__(self, folder, paths, poll=False, extra=(),
                 stdout=subprocess.DEVNULL):
        env = dict(os.environ)
        env.pop("METRICS_TEE_FOLLOW_POLL", None)
        if poll:
            env["METRICS_TEE_FOLLOW_POLL"] = "1"
        self.final = os.path.join(folder, "final.json")
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [TOOL, "-F", "-f", "json", "-o", self.final, "--listen", "0",
             *extra, *paths],
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=self.err,
            env=env)
        found = wait_until("the listening message", self._port_or_exit)
        if found == "exited":
            raise AssertionError("exited: %r" % self.stderr())
        self.port = found

    def _port_or_exit(self):
        if self.proc.poll() is not None:
            return "exited"
        for line in self.stderr().splitlines():
            if b"listening on http://127.0.0.1:" in line:
                return int(line.rsplit(b":", 1)[1].split(b"/")[0])
        return None

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def totals(self):
        _, _, body = request(self.port, "/metrics.json")
        return parse_json(body)

    def wait_for(self, expected):
        """Waits until the live totals are `expected`."""
        last = {}

        def matches():
            last["got"] = self.totals()
            return last["got"] == expected
        try:
            wait_until("the totals", matches)
        except AssertionError:
            raise AssertionError("live totals %r, expected %r; stderr %r" % (
                last.get("got"), expected, self.stderr()))

    def stop(self):
        """SIGTERM; returns the final totals."""
        status = stop_process(self.proc, grace=PATIENCE)
        if status != 128 + signal.SIGTERM:
            raise AssertionError("exit %d: %r" % (status, self.stderr()))
        return parse_json(read_file(self.final))

    def close(self):
        stop_process(self.proc, signum=signal.SIGKILL)
        self.err.close()


class Writer:
    """Appends to a log as an application does: opening it for each write,
    or keeping it open (O_APPEND) until reopen(), as a daemon told by
    logrotate's postrotate does. Every byte written is kept, per file
    generation, in `stream`, as the tool should read it: a generation's
    last line without '\\n' ends with it."""

    def __init__(self, path, keep_open):
        self.path, self.keep_open = path, keep_open
        self.fd = None
        self.stream = b""

    def write(self, data):
        if self.keep_open:
            if self.fd is None:
                self.fd = os.open(self.path,
                                  os.O_WRONLY | os.O_APPEND | os.O_CREAT,
                                  0o644)
            os.write(self.fd, data)
        else:
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT,
                         0o644)
            try:
                os.write(fd, data)
            finally:
                os.close(fd)
        self.stream += data

    def end_generation(self):
        """The file written so far has been rotated away."""
        if self.stream and not self.stream.endswith(b"\n"):
            self.stream += b"\n"

    def reopen(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def close(self):
        self.reopen()


def lines(tag, first, count):
    """`count` metric lines and ordinary ones, their counter values from
    `first` on, so that a line counted twice or lost changes a total."""
    out = b""
    for i in range(first, first + count):
        out += b"[metric:counter] %s_hits %d\n" % (tag, i)
        out += b"an ordinary line %d\n" % i
        out += b"[metric:gauge] %s_last %d\n" % (tag, i)
        out += b"[metric:gauge] %s_latency_ms %d\n" % (tag, i % 1500)
    return out


# How each case rotates `log`, the `number`-th time, in `folder`.
def logrotate(mode):
    def rotate(folder, log, number):
        config = os.path.join(folder, "logrotate.conf")
        with open(config, "w") as f:
            f.write('"%s" {\n  rotate 100\n  %s\n  missingok\n}\n' % (
                log, mode))
        result = subprocess.run(
            [LOGROTATE, "-f", "-s", os.path.join(folder, "logrotate.state"),
             config], capture_output=True, timeout=PATIENCE)
        if result.returncode != 0 or not os.path.exists(log + ".1"):
            raise AssertionError("logrotate %s: exit %d: %r" % (
                mode, result.returncode, result.stderr))
    return rotate


def by_mv(folder, log, number):
    os.rename(log, "%s.%d" % (log, number))


def by_cp_and_truncate(folder, log, number):
    shutil.copyfile(log, "%s.%d" % (log, number))
    os.truncate(log, 0)


def by_deletion(folder, log, number):
    os.unlink(log)


# name, rotation, whether it truncates in place (so that lines the tool has
# not read when it happens are gone, and the test waits for them first),
# whether the writer keeps the file open, whether a partial line stands at
# the rotation.
ROTATIONS = [
    ("logrotate_create_reopening", logrotate("create"), False, False, True),
    ("logrotate_create_kept_open", logrotate("create"), False, True, False),
    ("logrotate_nocreate_reopening", logrotate("nocreate"), False, False,
     True),
    ("logrotate_nocreate_kept_open", logrotate("nocreate"), False, True,
     True),
    ("logrotate_copytruncate_kept_open", logrotate("copytruncate"), True,
     True, False),
    ("logrotate_copytruncate_reopening", logrotate("copytruncate"), True,
     False, False),
    ("mv_reopening", by_mv, False, False, True),
    ("mv_kept_open", by_mv, False, True, True),
    ("cp_and_truncate_kept_open", by_cp_and_truncate, True, True, False),
    ("deletion_reopening", by_deletion, False, False, True),
    ("deletion_kept_open", by_deletion, False, True, True),
]


class Rotation(unittest.TestCase):
    """Each way of rotating, twice in a run; the file appears only after
    the tool has started. The last lines before a rotation are written just
    before it, so that the tool reads them from the old file after it.
    Each rotation waits until the tool has read what came before the last
    lines: a file created and rotated away before the tool looks at its path
    is one it never sees."""

    def run_matrix(self, poll):
        for name, rotate, truncates, keep_open, partial in ROTATIONS:
            if rotate not in (by_mv, by_cp_and_truncate, by_deletion):
                needs(self, logrotate_refusal)
            with self.subTest(name):
                self.rotate_twice(rotate, truncates, keep_open, partial,
                                  poll)

    def rotate_twice(self, rotate, truncates, keep_open, partial, poll):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        log = os.path.join(folder, "app.log")
        tool = Follower(folder, [log], poll=poll)
        writer = Writer(log, keep_open)
        try:
            writer.write(lines(b"a", 1, 20))
            for number in (1, 2):
                # The tool has the file open: one it never saw would be
                # lost to it.
                tool.wait_for(reference_totals(writer.stream))
                # It waits as told.
                self.assertEqual(inotify_descriptors(tool.proc.pid),
                                 0 if poll else 1)
                writer.write(lines(b"b", 100 * number, 10))
                if truncates:
                    # What is not read before a truncation is gone.
                    tool.wait_for(reference_totals(writer.stream))
                elif partial:
                    writer.write(b"[metric:counter] partial %d" % number)
                rotate(folder, log, number)
                writer.end_generation()
                writer.reopen()
                # Less than before, so that the truncation shows.
                writer.write(lines(b"c", 1000 * number, 3))
            tool.wait_for(reference_totals(writer.stream))
            self.assertEqual(tool.stop(), reference_totals(writer.stream))
        finally:
            writer.close()
            tool.close()

    def test_with_inotify(self):
        needs(self, inotify_refusal)
        self.run_matrix(poll=False)

    def test_by_polling(self):
        self.run_matrix(poll=True)


class Following(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def test_files_read_from_their_start_equal_a_batch_run(self):
        # Files already there are read whole, as a run over them would;
        # then appended lines follow. The copy holds each line whole.
        a, b = self.path("a.log"), self.path("b.log")
        with open(a, "wb") as f:
            f.write(lines(b"a", 1, 300))
        with open(b, "wb") as f:
            f.write(lines(b"b", 1, 300))
        batch = run(["-q", "-f", "json", "-o", self.path("batch.json"), a, b])
        self.assertEqual(batch.returncode, 0, batch.stderr)
        with open(self.path("copy"), "wb") as copy:
            tool = Follower(self.folder, [a, b], stdout=copy)
            try:
                tool.wait_for(parse_json(read_file(self.path("batch.json"))))
                with open(a, "ab") as f:
                    f.write(b"[metric:counter] late 2\n")
                expected = reference_totals(
                    read_file(a) + read_file(b))
                tool.wait_for(expected)
                self.assertEqual(tool.stop(), expected)
            finally:
                tool.close()
        copied = read_file(self.path("copy")).splitlines(keepends=True)
        self.assertEqual(sorted(copied),
                         sorted(read_file(a).splitlines(keepends=True) +
                                read_file(b).splitlines(keepends=True)))

    def test_a_line_is_read_whole_from_one_file(self):
        # Two files each end in the first half of a line; their other
        # halves come later. Were the files' bytes mixed, the halves would
        # meet the wrong partners.
        a, b = self.path("a.log"), self.path("b.log")
        tool = Follower(self.folder, [a, b, self.path("never.log")])
        try:
            with open(a, "wb") as f:
                f.write(b"[metric:counter] from_a 1\n[metric:counter] fr")
            with open(b, "wb") as f:
                f.write(b"[metric:gauge] from_b 7\n[metric:gauge] fro")
            tool.wait_for({"from_a": ("counter", 1.0),
                           "from_b": ("gauge", 7.0)})
            with open(b, "ab") as f:
                f.write(b"m_b 9\n")
            with open(a, "ab") as f:
                f.write(b"om_a 2\n")
            expected = {"from_a": ("counter", 3.0), "from_b": ("gauge", 9.0)}
            tool.wait_for(expected)
            self.assertEqual(tool.stop(), expected)
        finally:
            tool.close()

    def test_usage_errors(self):
        for args in (["-F"], ["-F", "-"], ["-F", self.path("a"), "-"],
                     ["-F", "--listen", "0", "--linger", "1",
                      self.path("a")],
                     ["-F", self.path("a"), self.path("b"), self.path("a")]):
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"Usage:", result.stderr)

    def test_what_cannot_be_followed_ends_the_run(self):
        # A folder, and a file that may not be read (root reads anything,
        # so only the folder stands for it then).
        cases = [(self.folder, b"Is a directory")]
        if os.geteuid() != 0:
            secret = self.path("secret.log")
            with open(secret, "wb") as f:
                f.write(b"x\n")
            os.chmod(secret, 0)
            cases.append((secret, b"Permission denied"))
        for path, reason in cases:
            with self.subTest(path=path):
                result = run(["-F", "-q", path], timeout=PATIENCE)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(path.encode() + b": " + reason, result.stderr)


def cpu_seconds(pid):
    """User and system CPU time process `pid` has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def late_lines(tag, count):
    return b"".join(b"[metric:counter] %s 1\n" % tag for _ in range(count))


class UnderFaults(unittest.TestCase):
    """What once held a run up or lost lines: an unended line of any length,
    one file's partial line, one file by two names, a file truncated and
    written again past the offset read, a writer still writing to a file
    rotated away, a storm of rotations. Each case where the way of waiting
    matters runs with inotify and by polling."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def ways(self):
        """The ways of waiting this system has: (name, poll)."""
        out = [("polling", True)]
        if inotify_refusal() is None:
            out.append(("inotify", False))
        return out

    def test_a_signal_ends_the_run_in_every_state(self):
        # A progress bar over 64 KiB without a newline, with and without
        # --state; a path with nothing there. Idle, the run takes next to
        # no CPU, and SIGTERM ends it.
        progress = b"".join(b"\r[%06d]" % i for i in range(20000))
        cases = [
            ("long unended line, --state", progress, ["--state"]),
            ("long unended line", progress, []),
            ("short unended line, --state", b"[metric:counter] x 1", [
                "--state"]),
            ("nothing at the path", None, ["--state"]),
        ]
        for name, content, extra in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.folder)
                log = os.path.join(folder, "app.log")
                if content is not None:
                    write_file(log, b"[metric:counter] before 1\n" + content)
                if extra:
                    extra = ["--state", os.path.join(folder, "state.json")]
                tool = Follower(folder, [log], extra=extra)
                try:
                    if content is not None:
                        tool.wait_for({"before": ("counter", 1.0)})
                    used = cpu_seconds(tool.proc.pid)
                    time.sleep(1)
                    self.assertLess(cpu_seconds(tool.proc.pid) - used, 0.5,
                                    "it spins")
                    status = stop_process(tool.proc, grace=10)
                    self.assertEqual(status, 128 + signal.SIGTERM,
                                     tool.stderr())
                finally:
                    tool.close()

    def test_the_end_of_input_ends_a_run_whatever_its_last_line(self):
        log = self.path("f")
        write_file(log, b"[metric:counter] x 1")
        for extra in ([], ["--state", self.path("s.json")]):
            with self.subTest(extra=extra):
                out = self.path("out.json")
                result = run(["-q", "-f", "json", "-o", out, *extra, log],
                             timeout=PATIENCE)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(parse_json(read_file(out)),
                                 {"x": ("counter", 1.0)})

    def test_a_partial_line_holds_no_other_file_back(self):
        for way, poll in self.ways():
            with self.subTest(way):
                folder = tempfile.mkdtemp(dir=self.folder)
                a = os.path.join(folder, "a.log")
                b = os.path.join(folder, "b.log")
                write_file(a, b"[metric:counter] a 1\n" + b"x" * (1 << 20))
                tool = Follower(folder, [a, b], poll=poll)
                try:
                    with open(b, "ab") as f:
                        for _ in range(1000):
                            f.write(b"[metric:counter] b 1\n")
                            f.flush()
                    expected = {"a": ("counter", 1.0),
                                "b": ("counter", 1000.0)}
                    tool.wait_for(expected)
                    with open(a, "ab") as f:
                        f.write(b"\n[metric:counter] a 2\n")
                    expected["a"] = ("counter", 3.0)
                    tool.wait_for(expected)
                    self.assertEqual(tool.stop(), expected)
                finally:
                    tool.close()

    def test_one_file_named_twice_is_a_usage_error(self):
        log = self.path("app.log")
        write_file(log, b"x\n")
        os.symlink(log, self.path("current.log"))
        os.link(log, self.path("hard.log"))
        for other in (self.path("current.log"), self.path("hard.log"),
                      os.path.join(self.folder, ".", "app.log")):
            with self.subTest(other):
                result = run(["-F", log, other])
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"'%s' and '%s' name the same file" % (
                    log.encode(), other.encode()), result.stderr)

    def test_a_restart_from_another_folder_goes_on_where_it_was(self):
        # Keyed by the absolute path: "app.log" from the folder and
        # "../app.log" from below it are one file.
        log, state = self.path("app.log"), self.path("state.json")
        below = self.path("below")
        os.mkdir(below)
        write_file(log, late_lines(b"hits", 10))
        for cwd, name, total in ((self.folder, "app.log", 10.0),
                                 (below, "../app.log", 15.0)):
            if total == 15.0:
                with open(log, "ab") as f:
                    f.write(late_lines(b"hits", 5))
            proc = subprocess.Popen(
                [TOOL, "-F", "-q", "--state", state, "-f", "json", "-o",
                 self.path("final.json"), name], cwd=cwd,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE)
            try:
                wait_until("the state", lambda: saved_offset(state, log) ==
                           os.path.getsize(log))
            finally:
                status = stop_process(proc, grace=PATIENCE)
                _, err = proc.communicate(timeout=PATIENCE)
            self.assertEqual(status, 128 + signal.SIGTERM, err)
            self.assertEqual(parse_json(read_file(self.path("final.json"))),
                             {"hits": ("counter", total)}, err)

    def test_a_file_written_again_past_its_offset_is_read_from_its_start(self):
        # Truncated and refilled in one go, past the offset read, while the
        # tool runs (between two looks) or while it is down.
        old = lines(b"a", 1, 50)
        new = lines(b"a", 1000, 80)
        for way, poll in self.ways():
            for when in ("running", "down"):
                with self.subTest(way=way, when=when):
                    folder = tempfile.mkdtemp(dir=self.folder)
                    log = os.path.join(folder, "app.log")
                    state = os.path.join(folder, "state.json")
                    write_file(log, old)
                    tool = Follower(folder, [log], poll=poll,
                                    extra=["--state", state])
                    try:
                        tool.wait_for(reference_totals(old))
                        if when == "down":
                            wait_until("the state", lambda: saved_offset(
                                state, log) == len(old))
                            tool.stop()
                            tool.close()
                        fd = os.open(log, os.O_WRONLY | os.O_TRUNC)
                        os.write(fd, new)
                        os.close(fd)
                        if when == "down":
                            tool = Follower(folder, [log], poll=poll,
                                            extra=["--state", state])
                        expected = reference_totals(old + new)
                        tool.wait_for(expected)
                        self.assertEqual(tool.stop(), expected)
                    finally:
                        tool.close()

    def test_a_late_writer_to_a_rotated_file_is_read(self):
        # logrotate's create: the file renamed away, a new one made, and
        # the daemon writes on to the old one until it reopens.
        for way, poll in self.ways():
            with self.subTest(way):
                folder = tempfile.mkdtemp(dir=self.folder)
                log = os.path.join(folder, "app.log")
                fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                             0o644)
                tool = Follower(folder, [log], poll=poll)
                try:
                    os.write(fd, late_lines(b"before", 10))
                    tool.wait_for({"before": ("counter", 10.0)})
                    os.rename(log, log + ".1")
                    write_file(log, late_lines(b"new", 10))
                    start = time.monotonic()
                    for at in (0, 0.005, 0.05, 0.3, 1.0):
                        time.sleep(max(0, start + at - time.monotonic()))
                        os.write(fd, late_lines(b"late", 10))
                    expected = {"before": ("counter", 10.0),
                                "new": ("counter", 10.0),
                                "late": ("counter", 50.0)}
                    tool.wait_for(expected)
                    self.assertEqual(tool.stop(), expected)
                finally:
                    os.close(fd)
                    tool.close()

    def test_a_rotation_storm_loses_nothing(self):
        # Renamed away every 10 ms while a writer that opens the file for
        # each line writes: every generation is read, also one renamed away
        # before the tool opened it.
        needs(self, inotify_refusal)
        log = self.path("app.log")
        tool = Follower(self.folder, [log])
        try:
            written, number = 0, 0
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                for _ in range(20):
                    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                                 0o644)
                    os.write(fd, b"[metric:counter] storm 1\n")
                    os.close(fd)
                    written += 1
                number += 1
                os.rename(log, "%s.%d" % (log, number))
                time.sleep(0.01)
            expected = {"storm": ("counter", float(written))}
            tool.wait_for(expected)
            self.assertEqual(tool.stop(), expected)
        finally:
            tool.close()

    def test_messages_of_rotation_truncation_and_appearance(self):
        # Said as text, not at all, or as JSON lines at level info.
        for form, extra in (("text", []), ("quiet", ["--quiet-follow"]),
                            ("json", ["--log-format", "json"])):
            with self.subTest(form):
                folder = tempfile.mkdtemp(dir=self.folder)
                log = os.path.join(folder, "app.log")
                tool = Follower(folder, [log], extra=extra)
                try:
                    write_file(log, late_lines(b"one", 3))
                    tool.wait_for({"one": ("counter", 3.0)})
                    os.rename(log, log + ".1")
                    write_file(log, late_lines(b"two", 1))
                    tool.wait_for({"one": ("counter", 3.0),
                                   "two": ("counter", 1.0)})
                    # Other first bytes, so that a truncation is told
                    # from the same bytes written again.
                    write_file(log, b"again\n[metric:counter] two 1\n")
                    tool.wait_for({"one": ("counter", 3.0),
                                   "two": ("counter", 2.0)})
                    tool.stop()
                    said = tool.stderr()
                finally:
                    tool.close()
                messages = [b"waiting for " + log.encode(),
                            log.encode() + b": appeared",
                            log.encode() + b": rotated",
                            log.encode() + b": truncated"]
                if form == "json":
                    said_as = {}
                    for line in said.splitlines():
                        entry = json.loads(line)
                        said_as[entry["msg"].encode()] = entry["level"]
                for message in messages:
                    if form == "quiet":
                        self.assertNotIn(message, said)
                    elif form == "text":
                        self.assertIn(b"metrics-tee: " + message, said)
                    else:
                        levels = [level for msg, level in said_as.items()
                                  if msg.startswith(message)]
                        self.assertEqual(levels, ["info"], message)


class Patterns(unittest.TestCase):
    """A quoted glob follows every file it matches, now and later, each
    file's series labelled with --file-label."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def test_matches_now_and_later_each_labelled(self):
        for way, poll in [("polling", True)] + (
                [] if inotify_refusal() else [("inotify", False)]):
            with self.subTest(way):
                folder = tempfile.mkdtemp(dir=self.folder)
                a = os.path.join(folder, "a.log")
                b = os.path.join(folder, "b.log")
                write_file(a, b"[metric:counter] hits 1\n"
                              b'[metric:gauge] temp{file="own",z="1"} 5\n')
                write_file(os.path.join(folder, "c.txt"),
                           b"[metric:counter] hits 100\n")
                pattern = os.path.join(folder, "*.log")
                missing = os.path.join(folder, "none-*.log")
                tool = Follower(folder, [pattern, missing], poll=poll,
                                extra=["--file-label", "file"])
                try:
                    write_file(b, b"[metric:counter] hits 2\n")
                    with open(a, "ab") as f:
                        f.write(b"[metric:counter] hits 3\n")
                    expected = {
                        'hits{file="%s"}' % a: ("counter", 4.0),
                        'hits{file="%s"}' % b: ("counter", 2.0),
                        'temp{file="own",z="1"}': ("gauge", 5.0),
                    }
                    tool.wait_for(expected)
                    _, _, body = request(tool.port, "/status.json")
                    files = {f["path"]: f for f in json.loads(body)["files"]}
                    self.assertEqual(sorted(files), [a, b])
                    self.assertEqual(files[a]["lines"], 3)
                    self.assertEqual(files[b]["bytes"], 24)
                    self.assertEqual(tool.stop(), expected)
                    said = tool.stderr()
                finally:
                    tool.close()
                self.assertIn(b"metrics-tee: waiting for " +
                              missing.encode() + b"\n", said)
                self.assertIn(b.encode() + b": appeared", said)

    def test_summary_lists_the_files(self):
        a = self.path("a.log")
        write_file(a, late_lines(b"hits", 2))
        tool = Follower(self.folder, [self.path("*.log")],
                        extra=["--summary"])
        try:
            tool.wait_for({"hits": ("counter", 2.0)})
            tool.stop()
            said = tool.stderr()
        finally:
            tool.close()
        self.assertIn(b"metrics-tee: %s: 48 bytes, 2 lines read" %
                      a.encode(), said)


def saved_offset(state, log):
    """The offset --state `state` holds for `log` if it is of the file at
    `log` now, or None."""
    saved = saved_state(state)
    try:
        here = os.stat(log)
    except OSError:
        return None
    if saved is None:
        return None
    for entry in saved["files"]:
        if entry["path"] == log and entry.get("inode") == here.st_ino:
            return entry["offset"]
    return None


class ExactlyOnce(unittest.TestCase):
    """Runs with --state killed with SIGKILL at random moments while lines
    are appended (some in pieces) and the log is rotated by rename: the run
    that ends them all with SIGTERM must have the totals of the lines
    written, each counted once: the snapshot of one run over them, byte for
    byte, histograms included. Each run takes -j 1 or -j 5 at random, the
    state being the same for any number of threads, and names the log or a
    pattern that matches it."""

    SEED = 22
    KILLS = 24
    HISTOGRAM = ["--histogram", "w_latency*=1,10,100,1000"]

    def test_sigkill_at_random_moments(self):
        rng = random.Random(self.SEED)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        log = os.path.join(folder, "app.log")
        state = os.path.join(folder, "state.json")
        final = os.path.join(folder, "final.json")
        writer = Writer(log, keep_open=False)
        self.addCleanup(writer.close)
        counter, rotations = 0, 0

        # The log named, or matched by a pattern that its rotated names do
        # not match: the state holds it by one path either way.
        pattern = os.path.join(folder, "app.lo[g]")

        def start():
            return subprocess.Popen(
                [TOOL, "-F", "-q", "-j", str(rng.choice([1, 5])), "--state",
                 state, "-f", "json", "-o", final, *self.HISTOGRAM,
                 rng.choice([log, pattern])],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE)

        def caught_up():
            """Waits until the state holds every line of the log."""
            wait_until("the state to hold the whole log", lambda:
                       saved_offset(state, log) == os.path.getsize(log))

        for kill in range(self.KILLS):
            proc = start()
            try:
                for _ in range(rng.randint(1, 4)):
                    action = rng.random()
                    if action < 0.2 and os.path.exists(log):
                        # Rotated while the tool runs, once it holds the
                        # whole file: lines written to a file rotated away
                        # while the tool is down would be lost to it.
                        if not writer.stream.endswith(b"\n"):
                            writer.write(b"\n")
                        caught_up()
                        rotations += 1
                        os.rename(log, "%s.%d" % (log, rotations))
                        writer.end_generation()
                    elif action < 0.4:
                        counter += 1
                        line = b"[metric:counter] pieces %d\n" % counter
                        cut = rng.randint(1, len(line) - 1)
                        writer.write(line[:cut])
                        time.sleep(rng.uniform(0, 0.02))
                        writer.write(line[cut:] if rng.random() < 0.5
                                     else line[cut:-1])
                    else:
                        count = rng.randint(1, 300)
                        writer.write(lines(b"w", counter, count))
                        counter += count
                    time.sleep(rng.uniform(0, 0.05))
                time.sleep(rng.uniform(0, 0.3))
            finally:
                proc.kill()
                _, err = proc.communicate(timeout=PATIENCE)
            self.assertEqual(proc.returncode, -signal.SIGKILL, err)
        if not writer.stream.endswith(b"\n"):
            writer.write(b"\n")
        writer.write(b"[metric:counter] last 1\n")
        proc = start()
        try:
            caught_up()
        finally:
            status = stop_process(proc, grace=PATIENCE)
            _, err = proc.communicate(timeout=PATIENCE)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        self.assertGreater(rotations, 0)
        once = run(["-q", "-f", "json", *self.HISTOGRAM],
                   stdin=writer.stream)
        self.assertEqual(once.returncode, 0, once.stderr)
        self.assertIn(b'"type": "histogram"', once.stderr)
        self.assertEqual(read_file(final), once.stderr)


def state_of(totals_text, **fields):
    """A state file's text, folded from the lines `totals_text`, with
    `fields` changed."""
    folder = tempfile.mkdtemp()
    try:
        path = os.path.join(folder, "state.json")
        result = run(["-q", "--state", path], stdin=totals_text)
        assert result.returncode == 0, result.stderr
        state = saved_state(path)
    finally:
        shutil.rmtree(folder)
    state.update(fields)
    return json.dumps(state).encode()


class StateFile(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.state = os.path.join(self.folder, "state.json")

    def test_values_carry_across_runs_of_plain_inputs(self):
        # Read again, the same input counts again: counters double, gauges
        # keep their latest value, and the line counts go on.
        for run_number in (1, 2):
            result = run(["-q", "--summary", "--state", self.state, "-f",
                          "json", "-o", os.path.join(self.folder, "out")],
                         stdin=SAMPLE)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(parse_json(read_file(os.path.join(self.folder,
                                                           "out"))),
                         reference_totals(SAMPLE * 2))
        self.assertIn(b"16 lines read, 10 metric lines captured, "
                      b"2 marked but malformed", result.stderr)

    def test_a_large_regular_file_on_standard_input_ends(self):
        # A regular file is readable at every poll, and a large state takes
        # long to save: the run still folds, saves and ends at the file's
        # end, the second time on top of the first run's series.
        data = b"".join(b"[metric:counter] n_%d 1\n" % i
                        for i in range(300000))
        log = os.path.join(self.folder, "big.log")
        out = os.path.join(self.folder, "out.json")
        write_file(log, data)
        for run_number in (1, 2):
            with self.subTest(run=run_number), open(log, "rb") as stdin:
                result = subprocess.run(
                    [TOOL, "-q", "--state", self.state, "-f", "json", "-o",
                     out], stdin=stdin, capture_output=True,
                    timeout=2 * PATIENCE)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(parse_json(read_file(out)),
                         reference_totals(data * 2))

    def test_histograms_continue_and_other_buckets_are_refused(self):
        lines = b"[metric:gauge] latency 0.5\n[metric:gauge] latency 7\n"
        first = ["--histogram", "lat*=1,10"]
        for args, status in ((first, 0), (first, 0),
                             (["--histogram", "lat*=1,5"], 2), ([], 2)):
            with self.subTest(args=args):
                before = read_file(self.state) if status == 2 else None
                result = run(["-q", "-f", "json", "--state", self.state,
                              *args], stdin=lines)
                self.assertEqual(result.returncode, status, result.stderr)
                if status == 2:
                    self.assertIn(b"written for other options that change "
                                  b"the fold", result.stderr)
                    self.assertEqual(read_file(self.state), before)
        # The two runs that went through, of two observations each.
        result = run(["-q", "-f", "json", "--state", self.state, *first])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b'{"name": "latency", "type": "histogram", "count": 4, '
                      b'"sum": 15, "buckets": [{"le": 1, "count": 2}, '
                      b'{"le": 10, "count": 4}', result.stderr)

    def test_a_file_of_another_identity_is_read_from_its_start(self):
        # The log rotated while the tool was down: the file at the path is
        # another, so it is read whole, and said so.
        log = os.path.join(self.folder, "app.log")
        out = os.path.join(self.folder, "out.json")
        first = b"[metric:counter] hits 1\n[metric:counter] hits 2\n"
        write_file(log, first)
        for content, expected in ((None, 3.0), (b"[metric:counter] hits 4\n",
                                                7.0)):
            if content is not None:
                os.rename(log, log + ".1")
                write_file(log, content)
            tool = Follower(self.folder, [log], extra=["--state", self.state])
            try:
                tool.wait_for({"hits": ("counter", expected)})
                wait_until("the state", lambda: saved_offset(
                    self.state, log) == os.path.getsize(log))
                self.assertEqual(tool.stop(), {"hits": ("counter", expected)})
                said = tool.stderr()
            finally:
                tool.close()
        self.assertIn(log.encode() + b": not the file the state left off in",
                      said)

    def test_a_state_that_cannot_be_used_is_refused_and_kept(self):
        good = state_of(b"[metric:counter] hits 2\n")
        cases = [
            ("not JSON", b"{", b"not JSON"),
            ("not a state", b'{"hits": 2}', b"not a metrics-tee state file"),
            ("another version", state_of(b"", **{"metrics-tee-state": 2}),
             b"format version 2"),
            ("other fold options",
             state_of(b"", fold="histogram latency 0.1,1"),
             b"written for other options that change the fold"),
            ("a metric of no type",
             good.replace(b'"counter"', b'"timer"'), b"no valid metric"),
            ("counts that do not add up", state_of(
                b"[metric:counter] hits 2\n", captured=5),
             b"no valid line counts"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                write_file(self.state, text)
                os.utime(self.state, (1000, 1000))
                result = run(["-q", "--state", self.state], stdin=SAMPLE)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"--state " + self.state.encode() + b": " +
                              reason, result.stderr)
                self.assertEqual(read_file(self.state), text)
                self.assertEqual(os.stat(self.state).st_mtime, 1000)
        with self.subTest("a folder"):
            result = run(["-q", "--state", self.folder], stdin=SAMPLE)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(b"is a folder", result.stderr)

    def test_a_state_that_cannot_be_saved_stops_the_run_before_it_reads(self):
        missing = os.path.join(self.folder, "no", "state.json")
        result = run(["--state", missing], stdin=SAMPLE)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(("the folder '%s' does not exist (create it)"
                       % os.path.dirname(missing)).encode(), result.stderr)
        self.assertEqual(result.stdout, b"")


if __name__ == "__main__":
    unittest.main()
