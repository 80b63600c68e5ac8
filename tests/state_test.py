"""The --state file under faults: one owner for each state, a last save that
fails on a folder that turned read-only or full, and states edited by hand
that the loader must refuse."""

import functools
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (PATIENCE, SAMPLE, TOOL, needs, read_file, run,
                     saved_state, stop_process, wait_until, write_file)


@functools.lru_cache(maxsize=None)
def mount_refusal():
    """Whether this process may mount a tmpfs in a mount namespace of its
    own (a container without the privilege refuses it)."""
    command = ["unshare", "--mount", "sh", "-c",
               "mount -t tmpfs -o size=64k tmpfs /mnt"]
    try:
        result = subprocess.run(command, capture_output=True,
                                timeout=PATIENCE)
    except FileNotFoundError:
        return "no unshare program for a mount namespace of its own"
    if result.returncode == 0:
        return None
    return "this system refuses a tmpfs in a mount namespace: %s" % (
        result.stderr.decode(errors="replace").strip())


def follow(args, **kwargs):
    """metrics-tee -F -q with `args`, its standard error in a file."""
    err = tempfile.TemporaryFile()
    proc = subprocess.Popen([TOOL, "-F", "-q", "-o", os.devnull, *args],
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err, **kwargs)
    return proc, err


def said(err):
    err.seek(0)
    return err.read()


def offset_in(state, log):
    """The offset that the state at `state` holds for `log`, or None."""
    saved = saved_state(state)
    if saved is None:
        return None
    return next((f.get("offset") for f in saved["files"]
                 if f["path"] == log), None)


class Ownership(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.state = os.path.join(self.folder, "state.json")
        self.log = os.path.join(self.folder, "app.log")
        write_file(self.log, b"[metric:counter] hits 1\n")

    def test_a_second_run_of_one_state_is_refused_at_once(self):
        owner, err = follow(["--state", self.state, self.log])
        self.addCleanup(err.close)
        self.addCleanup(stop_process, owner, signum=signal.SIGKILL)
        wait_until("the first save", lambda: offset_in(self.state, self.log))
        link = os.path.join(self.folder, "link.json")
        os.symlink(self.state, link)
        for name, state in (("the same path", self.state),
                            ("a link to it", link)):
            with self.subTest(name):
                before = read_file(self.state)
                started = time.monotonic()
                result = run(["-F", "-q", "--state", state, self.log],
                             timeout=PATIENCE)
                self.assertEqual(result.returncode, 2, result.stderr)
                # At once: not after waiting for the lock.
                self.assertLess(time.monotonic() - started, PATIENCE / 4)
                self.assertIn(b"--state " + state.encode() +
                              b": in use by another metrics-tee (pid %d)" %
                              owner.pid, result.stderr)
                self.assertEqual(read_file(self.state), before)
        # The owner went on, unaware; once it ends, the state is free.
        self.assertEqual(stop_process(owner), 128 + signal.SIGTERM,
                         said(err))
        result = run(["-q", "--state", self.state], stdin=SAMPLE)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_state_path_that_is_no_regular_file_is_refused_at_once(self):
        fifo = os.path.join(self.folder, "fifo")
        os.mkfifo(fifo)
        for name, path, message in (
                ("a FIFO", fifo, b"--state %s: not a regular file"),
                ("a folder", self.folder,
                 b"--state '%s' is a folder (name a file in it)"),
                ("a device", os.devnull, b"--state %s: not a regular file")):
            with self.subTest(name):
                result = run(["-q", "--state", path], stdin=SAMPLE,
                             timeout=PATIENCE)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message % path.encode(), result.stderr)
        self.assertEqual(sorted(os.listdir(self.folder)), ["app.log", "fifo"])


def folded_state(lines, *args):
    """The state that a run over `lines` with `args` saves, as a dict."""
    folder = tempfile.mkdtemp()
    try:
        path = os.path.join(folder, "state.json")
        result = run(["-q", "--state", path, *args], stdin=lines)
        assert result.returncode == 0, result.stderr
        return saved_state(path)
    finally:
        shutil.rmtree(folder)


def metric_named(state, name):
    return next(m for m in state["metrics"] if m["name"] == name)


class HandEdited(unittest.TestCase):
    """States edited by hand into what no run writes: each is refused with
    exit status 2, naming the file and the field, and left untouched."""

    HISTOGRAM = ("--histogram", "latency=1,10")
    LINES = (b'[metric:counter] hits 2\n'
             b'[metric:counter] req{code="200"} 1\n'
             b'[metric:gauge] latency 5\n')

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.state = os.path.join(self.folder, "state.json")

    def test_what_no_line_could_have_folded_is_refused(self):
        def rename(state, to):
            metric_named(state, "hits")["name"] = to

        def wrap(state):
            # 2^64 - 1 more in one bucket and 1 more in another: the total
            # wraps to the count it had.
            buckets = metric_named(state, "latency")["histogram"]["buckets"]
            buckets[0] += 2 ** 64 - 1
            buckets[2] += 1

        cases = [
            ("an empty name", lambda s: rename(s, ""), b"name: empty"),
            ("a space in a name", lambda s: rename(s, "hi ts"),
             b"'hi ts': name: a space"),
            ("a raw newline in a label value",
             lambda s: rename(s, 'hits{a="x\ny"}'), b"name: a newline"),
            ("labels out of order",
             lambda s: rename(s, 'hits{b="1",a="2"}'),
             b"name: labels not in the fold's spelling, "
             b"'hits{a=\"2\",b=\"1\"}'"),
            ("bucket counts that wrap past 2^64", wrap,
             b"no valid histogram: 'latency'"),
            ("dropped lines without --max-series",
             lambda s: s.update(dropped=1),
             b"dropped: 1 without --max-series"),
            ("expired series without --expire",
             lambda s: s.update(expired=1),
             b"expired: 1 without --expire"),
        ]
        for name, change, reason in cases:
            with self.subTest(name):
                state = folded_state(self.LINES, *self.HISTOGRAM)
                change(state)
                text = json.dumps(state).encode()
                write_file(self.state, text)
                os.utime(self.state, (1000, 1000))
                result = run(["-q", "--state", self.state, *self.HISTOGRAM],
                             stdin=SAMPLE)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"--state " + self.state.encode() + b": ",
                              result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertIn(b"(the file is left as it is)", result.stderr)
                self.assertEqual(read_file(self.state), text)
                self.assertEqual(os.stat(self.state).st_mtime, 1000)
        # Unedited, the same state is taken.
        write_file(self.state, json.dumps(
            folded_state(self.LINES, *self.HISTOGRAM)).encode())
        result = run(["-q", "--state", self.state, *self.HISTOGRAM],
                     stdin=SAMPLE)
        self.assertEqual(result.returncode, 0, result.stderr)


SHIM = os.environ.get("DURABILITY_SHIM")


def replace_faults(record, target):
    """What breaks, in `record` (the lines tests/support/durability_record
    writes), the order that makes each replacement of `target` crash-safe:
    the new file written, then synced, then renamed over `target`, then the
    folder synced, before anything else is renamed over it or the record
    ends. Returns one message for each fault; none for no replacement."""
    faults = []
    folder = os.path.dirname(target)
    synced = {}  # for each file written: whether synced since
    pending = None  # a rename over target whose folder is not synced yet
    renames = 0
    for number, line in enumerate(record, 1):
        kind, _, rest = line.partition(" ")
        if kind == "write":
            synced[rest] = False
        elif kind == "fsync":
            what, _, path = rest.partition(" ")
            if what == "file":
                synced[path] = True
            elif path == folder:
                pending = None
        elif kind == "rename":
            source, to = rest.split(" ")
            if to != target:
                continue
            renames += 1
            if pending is not None:
                faults.append("line %d: renamed before the folder was "
                              "synced after line %d" % (number, pending))
            if source not in synced:
                faults.append("line %d: %s renamed, never written" % (
                    number, source))
            elif not synced[source]:
                faults.append("line %d: %s renamed before it was synced "
                              "after its last write" % (number, source))
            pending = number
    if pending is not None:
        faults.append("line %d: the folder never synced after it" % pending)
    if renames == 0:
        faults.append("%s never replaced" % target)
    return faults


class Durability(unittest.TestCase):
    """The -o file and the --state file are each written to a temporary
    file, synced, renamed into place and their folder synced, in that
    order: watched from inside the run by a shim that records the calls."""

    def test_the_order_check_finds_each_break(self):
        tmp, target = "/d/.metrics-tee-abcdef", "/d/state.json"
        whole = ["write " + tmp, "fsync file " + tmp,
                 "rename %s %s" % (tmp, target), "fsync folder /d"]
        cases = [
            ("in order", whole, 0),
            ("no sync before the rename", [whole[0]] + whole[2:], 1),
            ("a write after the sync",
             whole[:2] + [whole[0]] + whole[2:], 1),
            ("no folder sync after the rename", whole[:3], 1),
            ("the folder synced before the rename only",
             [whole[0], whole[1], whole[3], whole[2]], 1),
            ("a second rename before the folder sync",
             whole[:3] + whole[:3] + whole[3:], 1),
            ("nothing renamed", whole[:2], 1),
        ]
        for name, record, faults in cases:
            with self.subTest(name):
                self.assertEqual(len(replace_faults(record, target)), faults,
                                 replace_faults(record, target))

    def test_output_and_state_are_synced_around_their_rename(self):
        if not SHIM:
            self.fail("DURABILITY_SHIM names no shim (ctest sets it)")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        folder = os.path.realpath(folder)
        state = os.path.join(folder, "state.json")
        output = os.path.join(folder, "out.prom")
        log = os.path.join(folder, "app.log")
        record = os.path.join(folder, "record")
        write_file(log, SAMPLE)
        env = dict(os.environ, LD_PRELOAD=SHIM, DURABILITY_RECORD=record)
        # A sanitizer's runtime would otherwise insist on coming first.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (
            env.get("ASAN_OPTIONS"), "verify_asan_link_order=0")))
        for name, args in (
                ("plain input", ["--state", state, "-o", output]),
                ("followed", ["-F", "--state", state, "-o", output, log])):
            with self.subTest(name):
                if os.path.exists(record):
                    os.unlink(record)
                proc = subprocess.Popen(
                    [TOOL, "-q", "--interval", "0.1", *args],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, env=env)
                if "-F" in args:
                    wait_until("a save of the whole log", lambda:
                               offset_in(state, log) == len(SAMPLE))
                    with open(log, "ab") as f:
                        f.write(b"[metric:counter] hits 1\n")
                    wait_until("a save of the line added", lambda:
                               offset_in(state, log) == len(SAMPLE) + 24)
                    proc.stdin.close()
                    status = stop_process(proc, grace=PATIENCE)
                    self.assertEqual(status, 128 + signal.SIGTERM)
                else:
                    proc.stdin.write(SAMPLE)
                    proc.stdin.close()
                    self.assertEqual(proc.wait(timeout=PATIENCE), 0)
                lines = read_file(record).decode().splitlines()
                for target in (state, output):
                    self.assertEqual(replace_faults(lines, target), [],
                                     "\n".join(lines))


class LastSave(unittest.TestCase):
    """A -F run whose state folder, a small tmpfs of its own mount
    namespace, becomes read-only or full while it runs: SIGTERM then ends
    it with exit status 1, not 128 + 15, which the unit takes for success,
    and the state saved before stays whole."""

    def setUp(self):
        needs(self, mount_refusal)
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.log = os.path.join(self.folder, "app.log")
        self.mount = os.path.join(self.folder, "state")
        os.mkdir(self.mount)

    def start(self):
        """The run, in a mount namespace where self.mount is a tmpfs; the
        tool is that namespace's first process, so its pid is the run's."""
        state = os.path.join(self.mount, "state.json")
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        proc = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c",
             'mount -t tmpfs -o size=256k tmpfs "$0" && exec "$@"',
             self.mount, TOOL, "-F", "-q", "-o", os.devnull, "--state",
             state, self.log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(stop_process, proc, signum=signal.SIGKILL)
        inside = "/proc/%d/root%s" % (proc.pid, state)
        return proc, err, inside

    def test_a_last_save_that_fails_ends_the_run_with_status_1(self):
        def read_only(proc, folder):
            subprocess.run(["nsenter", "-t", str(proc.pid), "-m", "mount",
                            "-o", "remount,ro", self.mount], check=True,
                           timeout=PATIENCE)

        def full(proc, folder):
            with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 4096)
                except OSError:
                    pass

        for name, fault, reason in (
                ("full", full, b"No space left on device"),
                ("read-only", read_only, b"Read-only file system")):
            with self.subTest(name):
                write_file(self.log, b"[metric:counter] hits 1\n")
                proc, err, inside = self.start()
                size = os.path.getsize(self.log)
                wait_until("the first save",
                           lambda: offset_in(inside, self.log) == size)
                saved = saved_state(inside)
                fault(proc, os.path.dirname(inside))
                # Series enough that their record needs room the folder no
                # longer has.
                with open(self.log, "ab") as f:
                    f.write(b"".join(b"[metric:counter] series_%04d 1\n" % n
                                     for n in range(200)))
                wait_until("the failed save", lambda: b"cannot save" in
                           said(err))
                # The save that failed left the one before it whole.
                self.assertEqual(saved_state(inside), saved)
                self.assertEqual(stop_process(proc, grace=PATIENCE), 1,
                                 said(err))
                self.assertIn(b"cannot save: " + reason, said(err))


if __name__ == "__main__":
    unittest.main()
