"""End-to-end tests of the metrics-tee binary.

Run by ctest, which passes the binary's path in the METRICS_TEE environment
variable. promtool (Debian package prometheus) checks the Prometheus output.
"""

import json
import math
import os
import random
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (PATIENCE, SAMPLE, SAMPLE_TOTALS, SANITIZERS, TOOL,
                     Tool, as_unprivileged_user, needs, nobody_refusal,
                     parse_exposition, parse_json, promtool_check, read_file,
                     reference_totals, reject_constant, run, run_measured,
                     wait_until, with_file_size_limit, write_file)

TABLE_HEADER = re.compile(rb"(?m)^NAME +TYPE +VALUE$")


def parse_table(text):
    lines = text.decode().splitlines()
    assert re.fullmatch(r"NAME +TYPE +VALUE", lines[0]), lines[0]
    value_column = lines[0].index("VALUE")
    out = {}
    for line in lines[1:]:
        name, kind = line[:value_column].split()
        out[name] = (kind, float(line[value_column:]))
    return out


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def noisy_input(rng, lines):
    """Binary log noise with metric lines among it; no final newline."""
    chunks = []
    names = [b"alpha", b"beta", b"gamma"]
    for i in range(lines):
        pick = rng.random()
        if pick < 0.3:
            tag = rng.choice([b"[metric:counter]", b"[metric:gauge]"])
            chunks.append(b"%s %s %d" % (tag, rng.choice(names),
                                         rng.randint(-5, 50)))
        elif pick < 0.35:
            chunks.append(b"[metric:counter] broken")
        else:
            noise = bytes(rng.choice(b"\x00\r\xff\xc3 abc[]:") for _ in
                          range(rng.randint(0, 120)))
            chunks.append(noise.replace(b"\n", b""))
    return b"\n".join(chunks)


class CopyAndCapture(unittest.TestCase):

    def test_copies_every_byte_and_adds_up_the_metrics(self):
        rng = random.Random(7)
        data = noisy_input(rng, 3000)
        result = run(["--format", "json"], data)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, data)
        got = parse_json(result.stderr)
        self.assertEqual(got, {name.encode("latin-1").decode(): v
                               for name, v in reference_totals(data).items()})

    def test_reads_files_in_order_with_dash_for_stdin(self):
        with tempfile.TemporaryDirectory() as folder:
            first = os.path.join(folder, "first.log")
            write_file(first, b"[metric:gauge] g 1\n[metric:counter] c 1")
            result = run(["-f", "json", first, "-", first],
                         b"[metric:gauge] g 2\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         b"[metric:gauge] g 1\n[metric:counter] c 1"
                         b"[metric:gauge] g 2\n"
                         b"[metric:gauge] g 1\n[metric:counter] c 1")
        # Each file's last line ends with the file.
        self.assertEqual(parse_json(result.stderr),
                         {"c": ("counter", 2.0), "g": ("gauge", 1.0)})

    def test_quiet_copies_nothing(self):
        result = run(["-q", "-f", "json"], SAMPLE)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(parse_json(result.stderr), SAMPLE_TOTALS)

    def test_a_hundred_megabyte_line(self):
        data = (b"[metric:gauge] before 1\n" + b"x" * (100 << 20) +
                b"\n[metric:counter] after 2")
        result = run(["-f", "json"], data)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout == data, "copy differs")
        self.assertEqual(parse_json(result.stderr),
                         {"after": ("counter", 2.0),
                          "before": ("gauge", 1.0)})

    def test_any_number_of_jobs_gives_the_same_bits(self):
        # Enough metric lines for several batches split over threads, with
        # values whose sums depend on the order they are added in.
        rng = random.Random(3)
        lines = []
        for _ in range(60000):
            if rng.random() < 0.5:
                lines.append(b"[metric:counter] c%d %r" %
                             (rng.randrange(5), rng.random()))
            elif rng.random() < 0.9:
                lines.append(b"[metric:gauge] g%d %r" %
                             (rng.randrange(5), rng.random()))
            else:
                lines.append(b"[metric:gauge] broken")
        data = b"\n".join(lines)
        outputs = set()
        for jobs in ("1", "2", "3", "16"):
            result = run(["-q", "-f", "json", "--summary", "--jobs", jobs],
                         data)
            self.assertEqual(result.returncode, 0, result.stderr)
            outputs.add(result.stderr)
        self.assertEqual(len(outputs), 1, "results differ between jobs")
        snapshot = outputs.pop()
        self.assertIn(b"60000 lines read", snapshot)
        got = parse_json(snapshot[:snapshot.rindex(b"]") + 1])
        self.assertEqual(got, reference_totals(data))

    def test_summary_counts_lines(self):
        result = run(["-q", "--summary"], SAMPLE)
        self.assertIn(b"8 lines read, 5 metric lines captured, "
                      b"1 marked but malformed", result.stderr)

    def test_copies_a_live_stream_as_it_comes(self):
        proc = subprocess.Popen([TOOL], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            proc.stdin.write(b"[metric:counter] a 1\n")
            proc.stdin.flush()
            ready, _, _ = select.select([proc.stdout], [], [], 10)
            self.assertTrue(ready, "the line was not copied while input "
                            "stayed open")
            self.assertEqual(os.read(proc.stdout.fileno(), 100),
                             b"[metric:counter] a 1\n")
        finally:
            proc.stdin.close()
            proc.stdout.close()
            proc.wait(timeout=10)
        self.assertEqual(proc.returncode, 0)


class Formats(unittest.TestCase):

    def test_table_is_the_default(self):
        result = run(["-q"], SAMPLE)
        self.assertEqual(parse_table(result.stderr), SAMPLE_TOTALS)

    def test_json(self):
        result = run(["-q", "--format=json"], SAMPLE)
        self.assertEqual(parse_json(result.stderr), SAMPLE_TOTALS)

    def test_prometheus(self):
        result = run(["-q", "-f", "prometheus"], SAMPLE)
        samples, types = parse_exposition(result.stderr, plain=True)
        self.assertEqual(samples, {"render": 14.0, "requests_total": 3.0,
                                   "temp": 19.0})
        self.assertEqual(types, {"render": "untyped",
                                 "requests_total": "counter",
                                 "temp": "gauge"})
        code, report = promtool_check(result.stderr)
        self.assertEqual(code, 0, report)

    def test_values_read_back_exactly(self):
        values = ["0.1", "1e300", "-0", "2.2250738585072014e-308",
                  "0.30000000000000004",
                  "inf", "-inf", "nan", "123456789012345678"]
        data = b"".join(b"[metric:gauge] v%d %s\n" % (i, v.encode())
                        for i, v in enumerate(values))
        want = {"v%d" % i: float(v) for i, v in enumerate(values)}
        json_got = parse_json(run(["-q", "-f", "json"], data).stderr)
        table_got = parse_table(run(["-q"], data).stderr)
        prom_got, _ = parse_exposition(
            run(["-q", "-f", "prometheus"], data).stderr, plain=True)
        for name, value in want.items():
            for got in (json_got[name][1], table_got[name][1],
                        prom_got[name]):
                self.assertTrue(same(got, value), (name, got, value))
                self.assertEqual(math.copysign(1, got),
                                 math.copysign(1, value), name)

    def test_awkward_names(self):
        names = [b"ok_name", b"with.dot", b"with-dash", b"9starts_digit",
                 b"caf\xc3\xa9", b"bad\xff\xfe", b"nul\x00byte", b"tab\tin",
                 b"back\\slash", b"quote\"d", b"esc\x1b[31m", b"x", b"x_total",
                 b"with_dot", b"a:b", b"__reserved", b"[metric:counter]"]
        data = b""
        for i, name in enumerate(names):
            tag = b"[metric:counter]" if i % 2 else b"[metric:gauge]"
            data += b"%s %s %d\n" % (tag, name, i)
        data += b"[metric:timer] x.y 1\n"

        prom = run(["-q", "-f", "prometheus"], data).stderr
        code, report = promtool_check(prom)
        self.assertNotIn("error", report.lower(), report)
        self.assertNotIn("no help text", report)
        self.assertNotIn('counter metrics should have "_total"', report)
        self.assertIn(code, (0, 3), report)  # 3: lint findings on user names
        samples, _ = parse_exposition(prom, plain=True)
        self.assertEqual(len(samples), len(names) + 1)  # none merged

        metrics = json.loads(run(["-q", "-f", "json"], data).stderr,
                             parse_constant=reject_constant)
        self.assertEqual(len(metrics), len(names) + 1)
        for m in metrics:
            if "name_hex" in m:
                self.assertIn(bytes.fromhex(m["name_hex"]), names)
            else:
                self.assertIn(m["name"].encode(), names + [b"x.y"])

        table = run(["-q"], data).stderr
        self.assertNotIn(b"\x1b", table)
        self.assertNotIn(b"\x00", table)
        self.assertEqual(len(table.splitlines()), len(names) + 2)
        table.decode("utf-8")  # printable, valid UTF-8


class Errors(unittest.TestCase):

    def test_usage_errors_exit_2(self):
        for args in (["--bogus"], ["-x"], ["--format", "xml"], ["-f"],
                     ["--output"], ["--jobs", "0"], ["-j", "x"],
                     ["-j", "2x"], ["-j", "-1"], ["-j", "257"]):
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"Usage: metrics-tee", result.stderr)
                self.assertEqual(result.stdout, b"")

    def test_every_bad_value_is_named_in_the_users_words(self):
        # Values that once reached a parser's internals, and the edges of
        # every kind of value; each message names the option it is about.
        urls = ["", "x", "http://", "http://h", "http://h:", "http://:1/",
                "http://127.0.0.1:9091", "http://[::1/",
                "http://h:99999/", "http://a:%zz@h/", "https://@h/",
                "http://h/#x", "http://h:1:2/"]
        durations = ["", "x", "-1", "1.", ".", "1e3", "15 s", "1m1h", "1s1s",
                     "1ms1s", "s", "1.5s", "99999999999999999999", "2y",
                     "0x10"]
        values = {
            "--push": urls + ["http://127.0.0.1:9091/",
                              "http://127.0.0.1:9091/x",
                              "http://127.0.0.1:9091/job/x",
                              "http://127.0.0.1:9091/metrics"],
            "--remote-write": urls,
            "--interval": durations + ["0"], "--expire": durations + ["0"],
            "--linger": durations, "--remote-write-timeout": durations,
            "--jobs": ["", "0", "-1", "x", "1x", "99999999999999999999"],
            "--max-series": ["", "0", "4000000001"],
            "--max-connections": ["", "0", "1000001"],
            "--remote-write-batch": ["", "0"],
            "--listen": ["", ":", "[", "[]", "[::1", "a:b:c", ":-1",
                         "99999"],
            "--histogram": ["", "=", "a=", "a=defaults", "a=exp:", "a=lin:",
                            "a=exp:1,2", "a=1,,2", "a=nan", "a=1e999"],
            "--format": ["", "xml"], "--log-level": ["", "debug"],
            "--log-format": ["", "yaml"], "--push-user": ["", "a:b"],
            "--remote-write-label": ["", "=", "a", "__a=1", "1a=1"],
            "--remote-write-header": ["", "=", "a", "Host=x", "X=a\rb"],
            "--output": [""], "--state": [""], "--web-config": [""],
            "--push-ca": [""],
        }
        internal = [b"basic_string", b"std::", b"substr", b"stoul", b"stod",
                    b"vector::", b"out_of_range", b"invalid_argument",
                    b"bad_optional_access", b"unexpected error",
                    b"metrics-tee: :", b"No such file"]
        for option, cases in values.items():
            for value in cases:
                with self.subTest(option=option, value=value):
                    receiver = (["--remote-write", "http://127.0.0.1:9/w"]
                                if option.startswith("--remote-write-")
                                else [])
                    result = run(["-q", *receiver, option, value], SAMPLE)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    first = result.stderr.splitlines()[0]
                    self.assertTrue(first.startswith(
                        b"metrics-tee: bad " + option.encode()), first)
                    for text in internal:
                        self.assertNotIn(text, result.stderr)

    def test_help_and_version(self):
        result = run(["--help"])
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Usage: metrics-tee", result.stdout)
        self.assertRegex(result.stdout, rb"\nExamples:\n(  metrics-tee .*\n"
                         rb"|  .* \| metrics-tee.*\n){3}\n"
                         rb"Documentation: man metrics-tee, or "
                         rb"docs/metrics-tee\.md")
        self.assertIn(b"OpenMetrics for scrapers that ask for it",
                      result.stdout)
        result = run(["--version"])
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout,
                         rb"^metrics-tee .* \d+\.\d+\.\d+\n"
                         rb"revision: [0-9a-z.+-]+\n"
                         rb"build date: \d{4}-\d\d-\d\d\n$")

    def test_unreadable_input_is_reported_and_the_rest_still_read(self):
        with tempfile.TemporaryDirectory() as folder:
            good = os.path.join(folder, "good.log")
            write_file(good, b"[metric:counter] c 1\n")
            missing = os.path.join(folder, "missing.log")
            result = run(["-q", "-f", "json", missing, folder, good])
        self.assertEqual(result.returncode, 1)
        self.assertIn(("metrics-tee: %s: No such file or directory"
                       % missing).encode(), result.stderr)
        self.assertIn(("metrics-tee: %s: Is a directory" % folder).encode(),
                      result.stderr)
        snapshot = result.stderr[result.stderr.index(b"["):]
        self.assertEqual(parse_json(snapshot), {"c": ("counter", 1.0)})

    def test_outputs_that_cannot_work_are_refused_before_any_input(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "app.log")
            write_file(log, SAMPLE)
            locked = os.path.join(folder, "locked")
            os.mkdir(locked, 0o500)
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            cases = [
                # the option and its path, the message
                (["-o", os.path.join(folder, "no", "x.prom")],
                 "the folder '%s/no' does not exist (create it)" % folder),
                (["--state", os.path.join(folder, "no", "s.json")],
                 "the folder '%s/no' does not exist (create it)" % folder),
                (["-o", os.path.join(log, "x.prom")],
                 "'%s' is not a folder" % log),
                (["-o", log], "is the input '%s'" % log),
                (["-o", os.path.join(folder, ".", "app.log")],
                 "is the input '%s'" % log),
                (["--state", log], "is the input '%s'" % log),
                (["-o", folder], "is a folder"),
                (["-o", "/proc/version"], "is a file of the kernel"),
                (["-o", ""], "bad --output '': the path is empty"),
                (["-o", os.path.join(folder, "s"), "--state",
                  os.path.join(folder, ".", "s")], "name the same file"),
                (["--state", ""], "bad --state '': the path is empty"),
            ]
            if os.geteuid() != 0:  # root may write anywhere
                cases.append((["-o", os.path.join(locked, "x.prom")],
                              "the folder '%s' is not writable" % locked))
            for args, message in cases:
                with self.subTest(args=args):
                    result = run(["-q", *args, log])
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message.encode(), result.stderr)
                    self.assertEqual(read_file(log), SAMPLE)
            with self.subTest("standard input is an input too"):
                with open(log, "rb") as stdin:
                    result = subprocess.run([TOOL, "-q", "-o", log],
                                            stdin=stdin, capture_output=True,
                                            timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"is the input 'standard input'", result.stderr)
                self.assertEqual(read_file(log), SAMPLE)
            with self.subTest("a FIFO is written into"):
                reader = subprocess.Popen(["cat", fifo],
                                          stdout=subprocess.PIPE)
                result = run(["-q", "-f", "json", "-o", fifo, log])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(parse_json(reader.communicate(timeout=60)[0]),
                                 SAMPLE_TOTALS)
            self.assertEqual(sorted(os.listdir(folder)),
                             ["app.log", "fifo", "locked"])

    def test_full_standard_output(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "m.json")
            with open("/dev/full", "wb") as full:
                result = subprocess.run([TOOL, "-f", "json", "-o", out],
                                        input=SAMPLE, stdout=full,
                                        stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"metrics-tee: standard output: No space left",
                          result.stderr)
            self.assertEqual(parse_json(read_file(out)), SAMPLE_TOTALS)

    def test_reader_going_away_stops_only_the_copy(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "big.log")
            # 36 MB, far beyond a pipe buffer
            write_file(log, SAMPLE * 200000)
            out = os.path.join(folder, "m.json")
            with open(log, "rb") as stdin:
                proc = subprocess.Popen([TOOL, "-f", "json", "-o", out],
                                        stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
            proc.stdout.read(10)
            proc.stdout.close()
            _, err = proc.communicate(timeout=120)
            self.assertEqual(proc.returncode, 0, err)
            self.assertEqual(err, b"")
            got = parse_json(read_file(out))
        self.assertEqual(got["requests"], ("counter", 3.0 * 200000))


def start_writing_json(out):
    """Starts the tool on unbuffered pipes, writing a JSON snapshot to `out`.
    Use it in a with statement, which closes the pipes and waits."""
    return subprocess.Popen([TOOL, "-f", "json", "-o", out],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)


class Messages(unittest.TestCase):
    """What the tool says of itself on standard error, and when the snapshot
    goes there."""

    def test_the_snapshot_goes_to_standard_error_only_without_other_output(
            self):
        cases = [
            # arguments, how many tables standard error gets
            ([], 1),
            (["--listen", "0"], 0),
            (["--listen", "0", "--summary"], 1),
            (["--listen", "0", "--interval", "0.05", "--summary"], 1),
            (["--listen", "0", "-o", "/dev/stderr"], 1),
        ]
        slow = b"".join(b"[metric:counter] c 1\n" for _ in range(3))
        for args, tables in cases:
            with self.subTest(args=args):
                result = run(["-q", *args], slow)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(TABLE_HEADER.findall(result.stderr)),
                                 tables, result.stderr)

    def test_with_another_output_only_sigusr1_writes_to_standard_error(self):
        # Interval snapshots are not written anywhere; the one SIGUSR1 asks
        # for is, and at the end nothing more without --summary.
        for args, tables_at_end in ((["--interval", "0.01"], 1),
                                    (["--interval", "0.01", "--summary"], 2)):
            with self.subTest(args=args), Tool(["-q", "--listen", "0",
                                                *args]) as tool:
                tool.write(b"[metric:counter] c 1\n")
                tool.port()
                # Many intervals pass while the run listens.
                time.sleep(0.3)
                self.assertIsNone(TABLE_HEADER.search(tool.stderr),
                                  tool.stderr)
                tool.proc.send_signal(signal.SIGUSR1)
                wait_until("the table SIGUSR1 asks for",
                           lambda: re.search(rb"(?m)^c +counter +1$", tool.stderr))
                tool.end_input()
                self.assertEqual(tool.wait(), 0, tool.stderr)
                self.assertEqual(len(TABLE_HEADER.findall(tool.stderr)),
                                 tables_at_end, tool.stderr)

    def test_a_run_that_cannot_go_on_writes_no_table(self):
        with tempfile.TemporaryDirectory() as folder:
            busy = socket.socket()
            self.addCleanup(busy.close)
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            unusable_state = os.path.join(folder, "unusable.state")
            write_file(unusable_state, b"not a state file\n")
            big_name = os.path.join(folder, "big.log")
            write_file(big_name, b"[metric:counter] small 1\n"
                       b"[metric:counter] " + b"n" * (300 << 20) + b" 1\n")
            cases = [
                # name, arguments, input, file size limit, exit status,
                # what standard error says, what standard output must hold
                ("cannot listen",
                 ["--listen", "127.0.0.1:%d" % busy.getsockname()[1]],
                 None, None, 1, rb"cannot listen on ", None),
                ("a --state file that cannot be used",
                 ["--state", unusable_state], None, None, 2,
                 rb"--state .*the file is left as it is", None),
                ("--state cannot be saved at the start",
                 ["--state", os.path.join(folder, "new.state")], None, 1, 1,
                 rb"cannot save: File too large", None),
                ("--state cannot be saved, logged as an error",
                 ["--log-format", "logfmt", "--state",
                  os.path.join(folder, "logged.state")], None, 1, 1,
                 rb'level=error msg="--state [^"]*logged\.state: '
                 rb'cannot save: File too large"', None),
                ("--state cannot be saved, -o still written",
                 ["--state", os.path.join(folder, "other.state"), "-o",
                  "/dev/stdout"], None, 1, 1, rb"cannot save", rb"NAME"),
            ]
            if not SANITIZERS:
                # AddressSanitizer ends the process itself when an
                # allocation fails, so the tool never sees memory run out.
                floor = next(mib for mib in range(16, 4096, 16) if
                             subprocess.run(["prlimit", "--as=%d" % (mib << 20),
                                             "--", TOOL, "--version"],
                                            capture_output=True).returncode
                             == 0)
                limit = "--as=%d" % ((floor + 64) << 20)
                cases += [
                    ("out of memory", ["-j", "1"], big_name, limit, 1,
                     rb"out of memory", None),
                    ("out of memory, -o still written",
                     ["-j", "1", "-o", "/dev/stdout"], big_name, limit, 1,
                     rb"the snapshot is incomplete", rb"^NAME"),
                ]
            for name, args, data, limit, status, said, stdout in cases:
                with self.subTest(name):
                    command = [TOOL, "-q", *args]
                    preexec = None
                    if isinstance(limit, str):
                        command = ["prlimit", limit, "--", *command]
                    elif limit is not None:
                        preexec = with_file_size_limit(limit)
                    with open(data or os.devnull, "rb") as stdin:
                        result = subprocess.run(
                            command, stdin=stdin, capture_output=True,
                            preexec_fn=preexec, timeout=PATIENCE)
                    self.assertEqual(result.returncode, status,
                                     result.stderr[-2000:])
                    self.assertRegex(result.stderr, said)
                    self.assertIsNone(TABLE_HEADER.search(result.stderr),
                                      result.stderr[-2000:])
                    if stdout is not None:
                        self.assertRegex(result.stdout, stdout)

    def test_log_formats_and_levels(self):
        cases = [
            # arguments, the line that says where it listens
            ([], rb"metrics-tee: listening on http://127\.0\.0\.1:\d+"
                 rb"/metrics"),
            (["--log-format", "logfmt"],
             rb'ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=info '
             rb'msg="listening on http://127\.0\.0\.1:\d+/metrics"'),
            (["--log-format", "json", "--log-level", "info"],
             rb'\{"ts":"[^"]+","level":"info","msg":"listening on '
             rb'http://127\.0\.0\.1:\d+/metrics"\}'),
            (["--log-level", "warn"], None),
            (["--log-level", "error"], None),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                result = run(["-q", "--listen", "0", *args], SAMPLE)
                self.assertEqual(result.returncode, 0, result.stderr)
                if line is None:
                    self.assertEqual(result.stderr, b"")
                else:
                    self.assertRegex(result.stderr, b"^" + line + b"\n$")
        with self.subTest("every message a JSON object of its own"):
            result = run(["-q", "--log-format", "json", "--listen", "0",
                          "--summary"], SAMPLE)
            lines = [json.loads(line) for line in
                     result.stderr.decode().splitlines()
                     if line.startswith("{")]
            self.assertEqual([line["level"] for line in lines],
                             ["info", "info"])
            self.assertIn("lines read", lines[1]["msg"])


class Snapshots(unittest.TestCase):

    def test_output_replaces_the_file(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "m.prom")
            with open(path, "w") as f:
                f.write("old contents that are longer than the new ones " * 99)
            os.chmod(path, 0o644)  # kept, whatever the runner's umask
            old_umask = os.umask(0o022)
            try:
                result = run(["-q", "-f", "prometheus", "--output", path],
                             SAMPLE)
            finally:
                os.umask(old_umask)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, b"")
            samples, _ = parse_exposition(read_file(path), plain=True)
            self.assertEqual(samples["requests_total"], 3.0)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
            self.assertEqual(os.listdir(folder), ["m.prom"])

    def test_signal_writes_the_snapshot_and_exits_128_plus_signal(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum), \
                    tempfile.TemporaryDirectory() as folder:
                out = os.path.join(folder, "m.json")
                with start_writing_json(out) as proc:
                    sent = b"[metric:counter] c 1\n" * 1000
                    proc.stdin.write(sent)
                    copied = b""
                    deadline = time.monotonic() + 30
                    while (len(copied) < len(sent) and
                           time.monotonic() < deadline):
                        copied += os.read(proc.stdout.fileno(), 1 << 16)
                    self.assertEqual(copied, sent)
                    proc.send_signal(signum)  # stdin stays open: it waits
                    proc.wait(timeout=30)
                self.assertEqual(proc.returncode, 128 + signum)
                self.assertEqual(parse_json(read_file(out)),
                                 {"c": ("counter", 1000.0)})

    def test_signal_while_lines_flow(self):
        line = b"[metric:counter] c 1\n"
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum), \
                    tempfile.TemporaryDirectory() as folder:
                out = os.path.join(folder, "m.json")
                with start_writing_json(out) as proc:
                    sent = [0]

                    def feed():
                        try:
                            while True:
                                proc.stdin.write(line * 1000)
                                sent[0] += 1000
                        except BrokenPipeError:  # the tool has exited
                            pass

                    feeder = threading.Thread(target=feed)
                    feeder.start()
                    copied = b""
                    while len(copied) < 2_000_000:
                        copied += os.read(proc.stdout.fileno(), 1 << 16)
                    seen = copied.count(b"\n")
                    proc.send_signal(signum)
                    while os.read(proc.stdout.fileno(), 1 << 16):
                        pass
                    proc.wait(timeout=60)
                    feeder.join(timeout=60)
                self.assertEqual(proc.returncode, 128 + signum)
                snapshot = parse_json(read_file(out))
                counted = snapshot["c"][1]
                self.assertEqual(snapshot["c"][0], "counter")
                self.assertTrue(seen <= counted <= sent[0],
                                (seen, counted, sent[0]))


def tool_copy_for_anyone(folder):
    """A copy of the tool, and of the libraries of ours that it loads, in
    `folder`, which anyone may read: the build tree may sit where nobody
    cannot reach it. Returns (tool path, environment)."""
    tool = os.path.join(folder, "metrics-tee")
    shutil.copy(shutil.which(TOOL) or TOOL, tool)
    ldd = subprocess.run(["ldd", tool], capture_output=True, text=True)
    for line in ldd.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].startswith("libvorel_metrics"):
            shutil.copy(parts[2], os.path.join(folder, parts[0]))
    env = dict(os.environ, LD_LIBRARY_PATH=folder)
    return tool, env


class OutputFaults(unittest.TestCase):
    """Outputs that cannot take the snapshot: a clear error naming the path,
    exit 1 (2 when it is found at the start), and never half a file at the
    path."""

    OLD = b"old snapshot\n"

    def assert_refused(self, result, path, reason):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(("metrics-tee: %s: %s" % (path, reason)).encode(),
                      result.stderr)

    def test_read_only_folder(self):
        needs(self, nobody_refusal)
        with tempfile.TemporaryDirectory() as top:
            os.chmod(top, 0o755)
            folder = os.path.join(top, "ro")
            os.mkdir(folder)
            path = os.path.join(folder, "m.prom")
            write_file(path, self.OLD)
            os.chmod(folder, 0o555)
            tool, env = tool_copy_for_anyone(top)
            try:
                result = subprocess.run(
                    [tool, "-q", "-o", path], input=SAMPLE,
                    capture_output=True, timeout=120, env=env,
                    preexec_fn=as_unprivileged_user)
            finally:
                os.chmod(folder, 0o755)
            # Found before the input is read, not after the run.
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(("the folder '%s' is not writable" % folder)
                          .encode(), result.stderr)
            self.assertEqual(read_file(path), self.OLD)
            self.assertEqual(os.listdir(folder), ["m.prom"])

    def test_full_disk(self):
        names = b"".join(b"[metric:counter] name_%06d 1\n" % i
                         for i in range(2000))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "m.json")
            write_file(path, self.OLD)
            result = run(["-q", "-f", "json", "-o", path], names,
                         preexec_fn=with_file_size_limit(4096))
            self.assert_refused(result, path, "File too large")
            self.assertEqual(read_file(path), self.OLD)
            self.assertEqual(os.listdir(folder), ["m.json"])

    def test_devices_are_written_in_place(self):
        result = run(["-q", "-o", "/dev/full"], SAMPLE)
        self.assert_refused(result, "/dev/full", "No space left on device")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))
        self.assertEqual(run(["-q", "-o", "/dev/null"], SAMPLE).returncode, 0)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def test_fifo_is_written_in_place(self):
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "snapshot")
            os.mkfifo(fifo)
            got = []

            def read_fifo():
                got.append(read_file(fifo))

            reader = threading.Thread(target=read_fifo)
            reader.start()
            result = run(["-q", "-f", "json", "-o", fifo], SAMPLE)
            reader.join(timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(parse_json(got[0]), SAMPLE_TOTALS)
            self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
            self.assertEqual(os.listdir(folder), ["snapshot"])

    def test_link_to_a_file_keeps_the_link(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "real"))
            target = os.path.join(folder, "real", "m.json")
            write_file(target, self.OLD)
            link = os.path.join(folder, "m.json")
            os.symlink(os.path.join("real", "m.json"), link)
            result = run(["-q", "-f", "json", "-o", link], SAMPLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.path.islink(link))
            self.assertEqual(parse_json(read_file(target)), SAMPLE_TOTALS)
            self.assertEqual(os.listdir(os.path.join(folder, "real")),
                             ["m.json"])


class LongInput(unittest.TestCase):

    def test_ten_million_empty_lines_in_flat_memory(self):
        with tempfile.TemporaryDirectory() as folder:
            peaks = {}
            for lines in (1000, 10_000_000):
                log = os.path.join(folder, "in.log")
                write_file(log, b"\n" * (lines - 1) +
                           b"[metric:counter] last 1\n")
                copy = os.path.join(folder, "out.log")
                with open(log, "rb") as stdin, open(copy, "wb") as stdout:
                    status, err, peaks[lines] = run_measured(
                        ["-f", "json", "--summary"], stdin=stdin,
                        stdout=stdout)
                self.assertEqual(status, 0, err)
                self.assertEqual(subprocess.run(["cmp", log, copy]).returncode,
                                 0)
                summary = err.rindex(b"metrics-tee: ")
                self.assertIn(b"%d lines read, 1 metric lines captured" %
                              lines, err[summary:])
                self.assertEqual(parse_json(err[err.index(b"["):summary]),
                                 {"last": ("counter", 1.0)})
        # A few MiB of slack for the allocator; a per-line cost would show
        # as hundreds of MiB.
        self.assertLess(peaks[10_000_000] - peaks[1000], 4096, peaks)


if __name__ == "__main__":
    unittest.main()
