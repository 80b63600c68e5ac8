"""metrics-tee's memory and its fold across threads, end to end: input that
never ends a line, very long metric lines, and the same snapshot for any
number of threads however the input comes.

Run by ctest, which passes the binary's path in METRICS_TEE.
"""

import random
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (TOOL, parse_json, reference_totals, run_measured,
                     without_quarantine)

# AddressSanitizer keeps freed memory aside for a while to catch its reuse,
# which would show as growth here: without that, peak memory means the same
# in every build.
ENVIRONMENT = without_quarantine()


def split_report(err):
    """(JSON snapshot, summary line) from the tool's standard error."""
    summary = err.rindex(b"metrics-tee: ")
    return parse_json(err[:summary]), err[summary:].decode()


class BoundedMemory(unittest.TestCase):
    """Peak memory is bounded by the distinct names and a small multiple of
    the longest marked line, however long the input."""

    def baseline(self, jobs):
        status, err, peak = run_measured(
            ["-q", "-j", jobs], data=[b"[metric:counter] c 1\n"],
            env=ENVIRONMENT)
        self.assertEqual(status, 0, err)
        return peak

    def test_input_without_a_newline(self):
        # Zero bytes, as from /dev/zero, end with a metric line in the
        # tokens after them, and its end with a metric line of its own.
        zeros = 256 << 20
        tail = b"[metric:counter] n 1\n[metric:gauge] g 2\n"
        with tempfile.NamedTemporaryFile() as log:
            log.truncate(zeros)
            log.seek(zeros)
            log.write(tail)
            log.flush()
            for jobs in ("1", "4"):
                with self.subTest(jobs=jobs):
                    with open(log.name, "rb") as stdin:
                        status, err, peak = run_measured(
                            ["-q", "-j", jobs, "-f", "json", "--summary"],
                            stdin=stdin, env=ENVIRONMENT)
                    self.assertEqual(status, 0, err)
                    snapshot, summary = split_report(err)
                    self.assertEqual(snapshot, {"g": ("gauge", 2.0),
                                                "n": ("unrecognized", 1.0)})
                    self.assertIn("2 lines read, 2 metric lines captured",
                                  summary)
                    # Kept whole, the line would take 256 MiB.
                    self.assertLess(peak - self.baseline(jobs), 4096)

    def test_long_metric_lines(self):
        # More lines than a batch used to hold whatever their size.
        name = b"n" * 60000
        lines = 20000
        block = (b"[metric:counter] " + name + b" 1\n") * 500
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                status, err, peak = run_measured(
                    ["-q", "-j", jobs, "-f", "json", "--summary"],
                    data=(block for _ in range(lines // 500)),
                    env=ENVIRONMENT)
                self.assertEqual(status, 0, err)
                snapshot, summary = split_report(err)
                self.assertEqual(snapshot,
                                 {name.decode(): ("counter", float(lines))})
                self.assertIn("%d lines read, %d metric lines captured" %
                              (lines, lines), summary)
                # 16 384 of them in a batch would take a gigabyte: the bound
                # is a few dozen lines' worth for each thread.
                self.assertLess(peak - self.baseline(jobs), 32 << 10)


def mixed_log(rng, lines):
    """Metric lines whose totals depend on the order they are folded in,
    among ordinary lines: many names, names changing type, long names, long
    lines that fill batches by their bytes, and malformed lines."""
    out = []
    for i in range(lines):
        pick = rng.random()
        name = b"m%d" % rng.randrange(3000)
        if pick < 0.4:
            out.append(b"[metric:counter] %s %r" % (name, rng.uniform(-1, 1)))
        elif pick < 0.7:
            out.append(b"[metric:gauge] %s %r" % (name, rng.random()))
        elif pick < 0.75:
            out.append(b"[metric:timer] %s %d" % (name, i))
        elif pick < 0.751:
            out.append(b"[metric:counter] %s_%s 1" % (name, b"x" * 70000))
        elif pick < 0.77:
            out.append(b"[metric:gauge] %s" % name)
        else:
            out.append(b"log line %d" % i)
    return b"\n".join(out) + b"\n"


class SameSnapshot(unittest.TestCase):
    """The snapshot is bit-identical for any number of threads, whether the
    input comes at once or with pauses that make the tool fold early."""

    def run_tool(self, jobs, data, pauses):
        proc = subprocess.Popen([TOOL, "-q", "-f", "json", "--summary", "-j",
                                 jobs], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

        def feed():
            step = len(data) // (pauses + 1) + 1
            for at in range(0, len(data), step):
                proc.stdin.write(data[at:at + step])
                proc.stdin.flush()
                if pauses:
                    time.sleep(0.25)  # long enough for an early fold
            proc.stdin.close()

        writer = threading.Thread(target=feed)
        writer.start()
        err = proc.stderr.read()
        proc.stderr.close()
        writer.join()
        self.assertEqual(proc.wait(timeout=120), 0, err)
        return err

    def test_any_jobs_and_pauses(self):
        data = mixed_log(random.Random(5), 100000)
        outputs = {}
        # Up to 4 threads fold in one shard, 5 and more in several.
        for jobs, pauses in (("1", 0), ("2", 0), ("4", 0), ("5", 0),
                             ("16", 0), ("1", 3), ("4", 3), ("16", 3)):
            outputs[jobs, pauses] = self.run_tool(jobs, data, pauses)
        self.assertEqual(len(set(outputs.values())), 1,
                         "snapshots differ: %s" % sorted(
                             key for key, out in outputs.items()
                             if out != outputs["1", 0]))
        snapshot, summary = split_report(outputs["1", 0])
        self.assertEqual(snapshot, {name.encode("latin-1").decode(): v
                                    for name, v in
                                    reference_totals(data).items()})
        self.assertIn("100000 lines read", summary)


if __name__ == "__main__":
    unittest.main()
