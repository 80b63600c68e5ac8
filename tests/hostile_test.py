"""metrics-tee run as a hostile but ordinary user would: closed standard
streams, outputs that are its own descriptors, awkward links and names,
non-blocking pipes, an input that is its own output, and too little memory.

Run by ctest, which passes the binary's path in METRICS_TEE.
"""

import concurrent.futures
import fcntl
import os
import resource
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (NOBODY, SAMPLE, SAMPLE_TOTALS, SANITIZERS, TOOL,
                     PipeReader, Tool, namespace_refusal, needs,
                     nobody_refusal, parse_exposition, parse_json, read_file,
                     run, wait_until, with_file_size_limit, write_file)

# A run that should end at once gets this long before it counts as hung.
HANG = 20

COUNTERS = b"[metric:counter] c 1\n[metric:counter] c 2\n"


def snapshot_after(data, prefix):
    """The JSON snapshot in `data`, which must begin with `prefix`."""
    assert data.startswith(prefix), data[:200]
    return parse_json(data[len(prefix):])


def entries(folder):
    """Every name under `folder` but the folders, relative to it."""
    found = set()
    for top, _, files in os.walk(folder):
        found |= {os.path.relpath(os.path.join(top, f), folder)
                  for f in files}
    return found


class ClosedStandardStreams(unittest.TestCase):
    """A stream the tool was started without is reported as unusable, and
    none of the tool's own descriptors takes its number."""

    def run_without(self, closed, args, stdin):
        """Runs the tool with the descriptors `closed` closed; a run that
        hangs fails the test."""
        def close():
            for fd in closed:
                os.close(fd)
        try:
            return run(args, stdin, timeout=HANG, preexec_fn=close)
        except subprocess.TimeoutExpired:
            self.fail("still running after %d s" % HANG)

    def test_closed_streams(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "in.log")
            write_file(log, COUNTERS)
            out = os.path.join(folder, "out.json")
            cases = [
                # closed, arguments, exit status, message; the snapshot
                ((0,), ["-f", "json"], 1,
                 b"metrics-tee: standard input: Bad file descriptor\n", {}),
                ((0,), ["-f", "json", log, "-", log], 1,
                 b"metrics-tee: standard input: Bad file descriptor\n",
                 {"c": ("counter", 6.0)}),
                ((0, 1), ["-f", "json", "-"], 1,
                 b"metrics-tee: standard input: Bad file descriptor\n", {}),
                ((1,), ["-f", "json", log], 1,
                 b"metrics-tee: standard output: Bad file descriptor\n",
                 {"c": ("counter", 3.0)}),
                # The snapshot has nowhere to go: that is a failure too.
                ((1, 2), ["-q", log], 1, None, None),
                ((2,), ["-q", "-f", "json", "-o", out, log], 0, None,
                 {"c": ("counter", 3.0)}),
            ]
            for closed, args, status, message, snapshot in cases:
                with self.subTest(closed=closed, args=args):
                    if os.path.exists(out):
                        os.unlink(out)
                    result = self.run_without(closed, args, b"")
                    self.assertEqual(result.returncode, status,
                                     result.stderr)
                    if message is not None:
                        self.assertTrue(result.stderr.startswith(message),
                                        result.stderr)
                    if snapshot is None:
                        continue
                    if "-o" in args:
                        got = parse_json(read_file(out))
                    else:
                        got = snapshot_after(result.stderr, message)
                    self.assertEqual(got, snapshot)

    def test_a_closed_stream_named_by_o_is_not_written(self):
        for closed, path in ((0, "/dev/stdin"), (1, "/dev/stdout"),
                             (1, "/dev/fd/1"), (2, "/proc/self/fd/2")):
            with self.subTest(closed=closed, path=path):
                result = self.run_without((closed,), ["-q", "-o", path],
                                          SAMPLE)
                self.assertEqual(result.returncode, 1)
                if closed != 2:  # else nowhere to say it
                    self.assertTrue(result.stderr.endswith((
                        "metrics-tee: %s: Bad file descriptor\n"
                        % path).encode()), result.stderr)


class OutputThroughOwnDescriptors(unittest.TestCase):
    """-o naming one of the tool's own descriptors writes through it, where
    it stands: what the shell redirected there stays."""

    OLD = b"old\n"

    def test_paths_that_name_a_descriptor(self):
        with tempfile.TemporaryDirectory() as folder:
            res = os.path.join(folder, "res.txt")
            alias = os.path.join(folder, "alias.txt")
            os.symlink("res.txt", alias)
            cases = [
                # -o path, the descriptor that res.txt is opened on (3: one
                # of its own), how, -q
                ("/dev/stdout", 1, "append", False),
                ("/dev/fd/1", 1, "at end", False),
                ("/proc/self/fd/1", 1, "append", False),
                (res, 1, "append", False),  # the same file by its own name
                (alias, 1, "at end", False),
                ("/dev/stderr", 2, "append", True),
                ("/proc/self/fd/2", 2, "at end", True),
                ("/dev/fd/{fd}", 3, "append", True),
                ("/proc/self/fd/{fd}", 3, "at end", True),
            ]
            for path, stream, how, quiet in cases:
                with self.subTest(path=path, stream=stream, how=how):
                    write_file(res, self.OLD)
                    target = open(res, "ab" if how == "append" else "r+b")
                    target.seek(0, os.SEEK_END)
                    streams = {1: subprocess.PIPE, 2: subprocess.PIPE}
                    streams[stream] = target
                    path = path.format(fd=target.fileno())
                    args = ["-f", "json", "-o", path] + (["-q"] if quiet
                                                         else [])
                    with target:
                        result = subprocess.run(
                            [TOOL, *args], input=SAMPLE, stdout=streams[1],
                            stderr=streams[2], timeout=60,
                            pass_fds=(target.fileno(),))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    copy = b"" if quiet else SAMPLE
                    self.assertEqual(
                        snapshot_after(read_file(res), self.OLD + copy),
                        SAMPLE_TOTALS)
                    if stream != 1:
                        self.assertEqual(result.stdout, copy)
                    self.assertEqual(sorted(os.listdir(folder)),
                                     ["alias.txt", "res.txt"])

    def test_descriptor_not_open(self):
        for path in ("/dev/fd/99", "/proc/self/fd/99"):
            with self.subTest(path=path):
                result = run(["-q", "-o", path], SAMPLE)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, (
                    "metrics-tee: %s: Bad file descriptor\n" % path).encode())


class OutputLinks(unittest.TestCase):
    """A link to nothing gets its target created; a loop is an error."""

    def test_links(self):
        cases = [
            # links (name -> target), -o path, error or None, created
            ({"link.json": "target.json"}, "link.json", None, "target.json"),
            ({"link.json": "sub/target.json"}, "link.json", None,
             "sub/target.json"),
            ({"a.json": "b.json", "b.json": "c.json"}, "a.json", None,
             "c.json"),
            ({"link.json": "{folder}/abs.json"}, "link.json", None,
             "abs.json"),
            ({"loopA": "loopB", "loopB": "loopA"}, "loopA",
             "Too many levels of symbolic links", None),
            ({"self": "self"}, "self", "Too many levels of symbolic links",
             None),
            ({"link.json": "missing/target.json"}, "link.json",
             "No such file or directory", None),
        ]
        for links, path, error, created in cases:
            with self.subTest(links=links), \
                    tempfile.TemporaryDirectory() as folder:
                os.mkdir(os.path.join(folder, "sub"))
                for name, target in links.items():
                    os.symlink(target.format(folder=folder),
                               os.path.join(folder, name))
                before = entries(folder)
                full = os.path.join(folder, path)
                result = run(["-q", "-f", "json", "-o", full], SAMPLE)
                for name, target in links.items():
                    link = os.path.join(folder, name)
                    self.assertTrue(os.path.islink(link), name + " replaced")
                    self.assertEqual(os.readlink(link),
                                     target.format(folder=folder))
                if error:
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, (
                        "metrics-tee: %s: %s\n" % (full, error)).encode())
                    self.assertEqual(entries(folder), before)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                made = os.path.join(folder, created)
                self.assertTrue(stat.S_ISREG(os.lstat(made).st_mode))
                self.assertEqual(parse_json(read_file(made)), SAMPLE_TOTALS)
                self.assertEqual(entries(folder), before | {created})


class OutputNames(unittest.TestCase):

    def test_names_up_to_the_file_system_limit(self):
        with tempfile.TemporaryDirectory() as folder:
            limit = os.pathconf(folder, "PC_NAME_MAX")
            for length in (limit - 7, limit - 1, limit):
                with self.subTest(length=length):
                    name = "m" * (length - 5) + ".json"
                    path = os.path.join(folder, name)
                    result = run(["-q", "-f", "json", "-o", path], SAMPLE)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(parse_json(read_file(path)),
                                     SAMPLE_TOTALS)
                    self.assertEqual(os.listdir(folder), [name])
                    os.unlink(path)


class OutputModes(unittest.TestCase):
    """A file replaced keeps its mode and group; one created gets 0666 less
    the umask."""

    def test_modes(self):
        cases = [
            # mode of the existing file or None, umask, mode wanted
            (0o600, 0o022, 0o600),
            (0o640, 0o077, 0o640),
            (0o604, 0o022, 0o604),
            (0o666, 0o022, 0o666),
            (None, 0o022, 0o644),
            (None, 0o027, 0o640),
            (None, 0o000, 0o666),
        ]
        for mode, mask, want in cases:
            with self.subTest(mode=mode, umask=mask), \
                    tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "m.prom")
                if mode is not None:
                    write_file(path, b"old\n")
                    os.chmod(path, mode)
                old_mask = os.umask(mask)
                try:
                    result = run(["-q", "-o", path], SAMPLE)
                finally:
                    os.umask(old_mask)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), want)

    def test_owner_and_group_are_kept_where_the_process_may(self):
        needs(self, nobody_refusal)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "m.prom")
            write_file(path, b"old\n")
            # As root any owner and group; otherwise another of our groups.
            if os.geteuid() == 0:
                owner, group = NOBODY, NOBODY
            else:
                others = set(os.getgroups()) - {os.getegid()}
                owner, group = os.geteuid(), (min(others) if others else
                                              os.getegid())
            os.chown(path, owner, group)
            os.chmod(path, 0o640)
            result = run(["-q", "-o", path], SAMPLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            got = os.stat(path)
            self.assertEqual((got.st_uid, got.st_gid, stat.S_IMODE(
                got.st_mode)), (owner, group, 0o640))
            self.assertNotEqual(read_file(path), b"old\n")


def non_blocking_pipe():
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    return read_end, write_end


def temporaries(folder):
    """The names in `folder` that the tool gives its temporary files."""
    return sorted(n for n in os.listdir(folder)
                  if n.startswith(".metrics-tee-"))


def everything(folder):
    """Every name under `folder`, folders too, relative to it."""
    return {os.path.relpath(os.path.join(top, name), folder)
            for top, folders, files in os.walk(folder)
            for name in folders + files}


def age(path, seconds):
    """Sets the times of `path` itself, a link or not, `seconds` back."""
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


class LeftoverTemporaries(unittest.TestCase):
    """A temporary file that a killed run left behind is removed by the next
    run that writes the same -o, and nothing else is; a run that is stopped
    by a signal or fails to write leaves none."""

    # Old enough to be a killed run's, and young enough to be a live one's.
    STALE = 3600
    FRESH = 5

    # Enough distinct names for a snapshot of about 40 MB in Prometheus
    # text, which takes a while to write: a signal sent once its temporary
    # shows up lands in the middle of the write.
    LARGE = b"".join(b"[metric:counter] series_%07d 1\n" % i
                     for i in range(300000))

    def make(self, folder, name, kind, seconds):
        path = os.path.join(folder, name)
        if kind == "file":
            write_file(path, b"left behind\n")
        elif kind == "folder":
            os.mkdir(path)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "link":
            # To an old file of ours, which must stay as well.
            write_file(os.path.join(folder, "linked.txt"), b"kept\n")
            age(os.path.join(folder, "linked.txt"), seconds)
            os.symlink("linked.txt", path)
        age(path, seconds)
        return path

    def test_the_next_run_removes_only_stale_temporaries(self):
        stale, fresh = self.STALE, self.FRESH
        cases = [
            # name, kind, age in seconds, removed
            (".metrics-tee-Ab3xZ9", "file", stale, True),
            (".metrics-tee-000000", "file", 61, True),
            (".metrics-tee-qwerty", "file", fresh, False),  # a live run's
            (".metrics-tee-abc", "file", stale, False),
            (".metrics-tee-abcdefg", "file", stale, False),
            (".metrics-tee-ab.def", "file", stale, False),
            (".metrics-tee-ab-def", "file", stale, False),
            ("metrics-tee-abcdef", "file", stale, False),
            (".metrics-tee-abcdef.prom", "file", stale, False),
            (".metrics-tee-folder", "folder", stale, False),
            (".metrics-tee-linkto", "link", stale, False),
            (".metrics-tee-fifo00", "fifo", stale, False),
            ("sub/.metrics-tee-Sub123", "file", stale, False),
        ]
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "sub"))
            for name, kind, seconds, _ in cases:
                self.make(folder, name, kind, seconds)
            before = everything(folder)
            out = os.path.join(folder, "m.json")
            result = run(["-q", "-f", "json", "-o", out], SAMPLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(parse_json(read_file(out)), SAMPLE_TOTALS)
            left = everything(folder)
            for name, kind, seconds, removed in cases:
                with self.subTest(name=name, kind=kind, age=seconds):
                    self.assertEqual(name not in left, removed)
            removed = {name for name, _, _, gone in cases if gone}
            self.assertEqual(left, (before - removed) | {"m.json"})
            self.assertEqual(read_file(os.path.join(folder, "linked.txt")),
                             b"kept\n")

    def test_another_users_temporary_is_left_alone(self):
        needs(self, nobody_refusal)
        if os.geteuid() != 0:
            self.skipTest("only root can give a file to another user")
        with tempfile.TemporaryDirectory() as folder:
            theirs = self.make(folder, ".metrics-tee-Nobody", "file",
                               self.STALE)
            os.chown(theirs, NOBODY, NOBODY)
            ours = self.make(folder, ".metrics-tee-Ours00", "file",
                             self.STALE)
            result = run(["-q", "-o", os.path.join(folder, "m.prom")],
                         SAMPLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.path.exists(theirs))
            self.assertFalse(os.path.exists(ours))

    def test_through_a_link_the_folder_of_the_file_replaced(self):
        with tempfile.TemporaryDirectory() as folder:
            for sub in ("here", "there"):
                os.mkdir(os.path.join(folder, sub))
                self.make(folder, sub + "/.metrics-tee-Left00", "file",
                          self.STALE)
            link = os.path.join(folder, "here", "m.json")
            os.symlink("../there/m.json", link)
            result = run(["-q", "-f", "json", "-o", link], SAMPLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(parse_json(read_file(link)), SAMPLE_TOTALS)
            self.assertEqual(entries(folder),
                             {"here/.metrics-tee-Left00", "here/m.json",
                              "there/m.json"})

    def start_rewrite(self, folder, interval=None):
        """Starts the tool on the large input, writing its snapshot to
        FOLDER/m.prom, and returns it once a temporary file is there: with
        `interval`, one of the snapshots written at that interval while the
        input stays open, else the final one."""
        out = os.path.join(folder, "m.prom")
        args = ["--interval", str(interval)] if interval else []
        tool = Tool(["-q", "-f", "prometheus", "-o", out, *args])
        try:
            tool.write(self.LARGE)
            if not interval:
                tool.end_input()
            wait_until("the temporary file", lambda: temporaries(folder)
                       or tool.proc.poll() is not None, pause=0.001)
            self.assertIsNone(tool.proc.poll(), tool.stderr)
        except BaseException:
            tool.close()
            raise
        return tool

    def test_a_killed_rewrite_is_cleaned_up_by_the_next_run(self):
        with tempfile.TemporaryDirectory() as folder:
            with self.start_rewrite(folder) as tool:
                tool.proc.kill()
                left = temporaries(folder)
                self.assertEqual(tool.wait(), -signal.SIGKILL)
            self.assertEqual(len(left), 1, "killed after the rename")
            self.assertEqual(temporaries(folder), left)
            # As if the run had been killed a while ago.
            age(os.path.join(folder, left[0]), 120)
            out = os.path.join(folder, "m.prom")
            result = run(["-q", "-f", "json", "-o", out], SAMPLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(parse_json(read_file(out)), SAMPLE_TOTALS)
            self.assertEqual(os.listdir(folder), ["m.prom"])

    def test_a_signal_in_the_middle_of_a_rewrite_leaves_none(self):
        names = self.LARGE.count(b"\n")
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            # The final write, at the end of the input; or one at an
            # interval, while the input is still open.
            for interval in (None, 0.05):
                with self.subTest(signal=signum.name, interval=interval), \
                        tempfile.TemporaryDirectory() as folder:
                    with self.start_rewrite(folder, interval) as tool:
                        tool.proc.send_signal(signum)
                        underway = temporaries(folder)
                        self.assertEqual(tool.wait(), 128 + signum,
                                         tool.stderr)
                        self.assertEqual(tool.stderr, b"")
                    self.assertEqual(os.listdir(folder), ["m.prom"])
                    samples, _ = parse_exposition(
                        read_file(os.path.join(folder, "m.prom")), plain=True)
                    if not interval:
                        self.assertTrue(underway, "signalled after the "
                                        "rename")
                        self.assertEqual(len(samples), names)

    def test_a_failed_write_leaves_none(self):
        def size_limit():
            # SIGXFSZ left at its default action, which ends the process.
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        cases = [
            # what the write runs into, the error
            ("the file size limit", "File too large"),
            ("a full file system", "No space left on device"),
        ]
        for what, error in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                out = os.path.join(folder, "m.prom")
                write_file(out, b"old\n")
                command = [TOOL, "-q", "-o", out]
                if what == "a full file system":
                    needs(self, namespace_refusal)
                    # A file system of its own of 64 KiB, in a namespace of
                    # its own, listed before it goes.
                    command = [
                        "unshare", "--map-root-user", "--mount", "sh", "-c",
                        'mount -t tmpfs -o size=64k tmpfs "$1" && '
                        'printf "old\\n" > "$2" && "$0" -q -o "$2" && exit 0; '
                        'status=$?; ls -A "$1" >&2; cat "$2" >&2; '
                        'exit $status', TOOL, folder, out]
                result = subprocess.run(
                    command, input=self.LARGE, capture_output=True,
                    timeout=HANG, preexec_fn=(size_limit if what ==
                                              "the file size limit" else None))
                message = ("metrics-tee: %s: %s\n" % (out, error)).encode()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith(message),
                                result.stderr)
                if what == "a full file system":
                    listed = result.stderr[len(message):]
                    self.assertEqual(listed, b"m.prom\nold\n")
                self.assertEqual(os.listdir(folder), ["m.prom"])
                self.assertEqual(read_file(out), b"old\n")


class NonBlockingOutput(unittest.TestCase):
    """A pipe left non-blocking by a parent is waited for, not given up."""

    def test_slow_reader_of_a_non_blocking_pipe(self):
        copy = b"".join(b"[metric:counter] c%d 1\nplain line %d\n" % (i % 50, i)
                        for i in range(10000))  # 420 KB
        names = b"".join(b"[metric:gauge] name_%06d 1\n" % i
                         for i in range(5000))  # a snapshot of 200 KB
        cases = [
            # the non-blocking stream, arguments, input
            (1, ["-f", "json"], copy),
            (2, ["-q", "-f", "json"], names),
            (1, ["-q", "-f", "json", "-o", "/dev/stdout"], names),
        ]
        for stream, args, data in cases:
            with self.subTest(stream=stream, args=args):
                read_end, write_end = non_blocking_pipe()
                reader = PipeReader(read_end, sip=4096, pause=0.001, delay=0.3)
                other = subprocess.PIPE
                try:
                    proc = subprocess.Popen(
                        [TOOL, *args], stdin=subprocess.PIPE,
                        stdout=write_end if stream == 1 else other,
                        stderr=write_end if stream == 2 else other)
                finally:
                    os.close(write_end)
                out, err = proc.communicate(data, timeout=120)
                reader.join(timeout=120)
                os.close(read_end)
                received = reader.data()
                self.assertEqual(proc.returncode, 0, err)
                if args[0] == "-q":
                    self.assertEqual(
                        len(parse_json(received)), data.count(b"\n"))
                else:
                    self.assertEqual(received, data)
                    self.assertEqual(len(parse_json(err)), 50)

    def test_termination_signal_ends_the_wait(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "m.json")
            read_end, write_end = non_blocking_pipe()
            try:
                proc = subprocess.Popen(
                    [TOOL, "-f", "json", "-o", out], stdin=subprocess.PIPE,
                    stdout=write_end, stderr=subprocess.PIPE)
            finally:
                os.close(write_end)
            # Far more than the pipe holds, and nobody reads it.
            lines = 20000
            feeder = threading.Thread(
                target=self.feed, args=(proc.stdin, COUNTERS * lines))
            feeder.start()
            time.sleep(0.5)
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=HANG)
            feeder.join(timeout=HANG)
            err = proc.stderr.read()
            proc.stderr.close()
            os.close(read_end)
            self.assertEqual(proc.returncode, 128 + signal.SIGTERM, err)
            self.assertEqual(err, b"")
            kind, total = parse_json(read_file(out))["c"]
            self.assertEqual(kind, "counter")
            self.assertLessEqual(total, 3.0 * lines)

    @staticmethod
    def feed(pipe, data):
        try:
            pipe.write(data)
        except BrokenPipeError:
            pass
        finally:
            try:
                pipe.close()
            except BrokenPipeError:
                pass


class InputIsOutput(unittest.TestCase):
    """An input that is the file standard output writes to is refused, as
    copying it would feed on its own output; the others are still read."""

    def test_input_that_is_the_output_file(self):
        other = b"[metric:gauge] g 5\n"
        cases = [
            # arguments ("f" is the file), how stdout opens it, refused name
            (["f", "g"], "ab", "f"),
            (["g", "f"], "ab", "f"),
            (["g", "f"], "wb", "f"),
            (["-", "g"], "ab", "standard input"),
        ]
        for args, how, refused in cases:
            with self.subTest(args=args, how=how), \
                    tempfile.TemporaryDirectory() as folder:
                f = os.path.join(folder, "f")
                g = os.path.join(folder, "g")
                write_file(f, COUNTERS)
                write_file(g, other)
                paths = [{"f": f, "g": g}.get(a, a) for a in args]
                with open(f, how) as stdout, open(f, "rb") as stdin:
                    result = subprocess.run(
                        [TOOL, "-f", "json", *paths], stdin=stdin,
                        stdout=stdout, stderr=subprocess.PIPE, timeout=60,
                        preexec_fn=with_file_size_limit(1 << 20))
                shown = f if refused == "f" else refused
                message = ("metrics-tee: %s: input file is output file\n"
                           % shown).encode()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(snapshot_after(result.stderr, message),
                                 {"g": ("gauge", 5.0)})
                before = COUNTERS if how == "ab" else b""
                self.assertEqual(read_file(f), before + other)

    def test_quiet_reads_it(self):
        with tempfile.TemporaryDirectory() as folder:
            f = os.path.join(folder, "f")
            write_file(f, COUNTERS)
            with open(f, "ab") as stdout:
                result = subprocess.run(
                    [TOOL, "-q", "-f", "json", f], stdout=stdout,
                    stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(parse_json(result.stderr),
                             {"c": ("counter", 3.0)})


def limited(args, mib):
    """The command that runs the tool with `args` in `mib` MiB of address
    space, or unlimited for None. prlimit sets the limit, so that runs can
    go on in parallel from threads, where a preexec_fn is not safe."""
    command = [TOOL, *args]
    if mib is None:
        return command
    return ["prlimit", "--as=%d" % (mib << 20), "--", *command]


class MemoryLimit(unittest.TestCase):
    """Under too little memory a run either gives the full result with exit
    0, or says why and exits non-zero: never an abort, never a short total
    passed off as success, whatever the number of threads."""

    def smallest_limit_that_starts(self):
        """The address space in MiB below which the tool cannot even start
        (its libraries must be mapped), found by bisection."""
        low, high = 1, 4096
        while low < high:
            middle = (low + high) // 2
            result = subprocess.run(limited(["--version"], middle),
                                    capture_output=True, timeout=60)
            if result.returncode == 0:
                high = middle
            else:
                low = middle + 1
        return low

    def check_limits(self, args, data, limits, to_file=False):
        """Runs the tool on `data` under each limit in MiB, with 1 and 16
        threads, and compares each result with an unlimited run's. With
        `to_file`, the snapshot goes to a file, which is then compared."""
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "in.log")
            write_file(log, data)

            def result_of(mib, jobs):
                out = os.path.join(folder, "out-%s-%s" % (mib, jobs))
                with open(log, "rb") as stdin:
                    result = subprocess.run(
                        limited([*args, "-j", jobs] +
                                (["-o", out] if to_file else []), mib),
                        stdin=stdin, capture_output=True, timeout=120)
                got = result.stderr
                if to_file and os.path.exists(out):
                    got += read_file(out)
                    os.unlink(out)
                return result.returncode, result.stderr, got

            status, err, want = result_of(None, "1")
            self.assertEqual(status, 0, err)
            runs = [(jobs, mib) for jobs in ("1", "16") for mib in limits]
            workers = max(1, min(4, (os.cpu_count() or 1) // 2))
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                results = list(pool.map(lambda run: result_of(run[1], run[0]),
                                        runs))
            for (jobs, mib), (status, err, got) in zip(runs, results):
                with self.subTest(jobs=jobs, limit_mib=mib):
                    self.assertGreater(status, -1, "killed by a signal")
                    self.assertNotEqual(status, 134, err[-500:])
                    if status == 0:
                        self.assertTrue(got == want, "exit 0, other result")
                    else:
                        self.assertIn(b"metrics-tee: ", err)
                    if b"out of memory" in err:
                        self.assertEqual(status, 1)
            # The range must bite: some runs lack memory, some do not.
            self.assertEqual({status == 0 for status, _, _ in results},
                             {True, False})

    def test_many_lines(self):
        floor = self.smallest_limit_that_starts()
        self.check_limits(["-q", "-f", "json", "--summary"], self.LINES,
                          range(floor, floor + 200, 5))

    def test_snapshots_at_intervals(self):
        floor = self.smallest_limit_that_starts()
        # Snapshots written at intervals are replaced by the last one, which
        # is what is compared.
        self.check_limits(["-q", "-f", "json", "--interval", "0.005"],
                          self.LINES, range(floor, floor + 200, 10),
                          to_file=True)

    def test_a_hundred_megabyte_name(self):
        data = (b"[metric:counter] small 1\n[metric:counter] " +
                b"n" * (100 << 20) + b" 1\n[metric:counter] small 2\n")
        floor = self.smallest_limit_that_starts()
        self.check_limits(["-q", "--summary"], data,
                          range(floor, floor + 1500, 125))

    LINES = b"".join(b"[metric:counter] c%d 1\n" % (i * 7919 % 1000)
                     for i in range(100000))


def load_tests(loader, tests, pattern):
    # AddressSanitizer maps terabytes of address space for its shadow memory
    # and ends the process itself when an allocation fails, so under it an
    # address-space limit tests nothing of the tool's: MemoryLimit runs in
    # the builds without it.
    if SANITIZERS:
        return unittest.TestSuite(
            loader.loadTestsFromTestCase(case) for case in
            (ClosedStandardStreams, OutputThroughOwnDescriptors, OutputLinks,
             OutputNames, OutputModes, LeftoverTemporaries, NonBlockingOutput,
             InputIsOutput))
    return tests


if __name__ == "__main__":
    unittest.main()
