#!/usr/bin/env python3
"""What concurrent scrapes of an unchanged state cost metrics-tee, beside one.

usage: concurrent_scrapes.py METRICS_TEE [--names N] [--clients C]
                             [--rounds R] [--labelled] [--curl]

Starts

  metrics-tee -q --listen 127.0.0.1:0

and feeds it N metric lines (200 000 by default), each naming a different
counter (series_000042); with --labelled they are series of one family
told apart by a label (req{path="/p/000042"}). Its standard input stays
open, so the run stays live and the state unchanged. Once /status.json
shows every line read and one scrape of /metrics holds all N series, it
times, in R rounds (5 by default) whose order alternates:

  one scrape of /metrics alone, and
  C scrapes at once (20 by default), one client process and one
  connection each, let go together: the time from the start to the last
  whole body.

With --curl each scrape is a curl process writing to a file, a client that
takes far less of the machine's CPU than a Python one: on a machine with
fewer CPUs than clients the Python clients compete with the server for
them.

It prints the least and the median of each, the ratio C at once / one
(target at most 2), and the scrapes and series served per second. Meanwhile
it reads metrics-tee's resident memory from /proc/PID/status: at rest
before any scrape, the peak during the one scrape and during the C at once
(VmRSS sampled every 2 ms, and VmHWM after resetting it through
/proc/PID/clear_refs), and VmRSS 1, 3 and 5 seconds after each burst, and
prints the ratios peak of C at once / peak of one and after the burst /
at rest. The first scrape, which makes the snapshot that later ones share
while the state is unchanged, is timed and measured on its own. Exits 1 if any body differs from the first or lacks a series, or
if `promtool check metrics` (when it is on PATH) rejects one.
"""

import argparse
import hashlib
import multiprocessing
import os
import queue
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CONCURRENT_OVER_SINGLE = 2.0
SAMPLE_EVERY = 0.002  # seconds between two readings of VmRSS
AFTER_BURST = (1.0, 3.0, 5.0)  # seconds after a burst at which VmRSS is read
TIMEOUT = 60.0  # for one scrape, and for metrics-tee to read its input
MIB = 1024.0 * 1024.0


def metric_lines(names, labelled):
    name = b'req{path="/p/%06d"}' if labelled else b"series_%06d"
    line = b"[metric:counter] " + name + b" 1\n"
    for start in range(0, names, 10000):
        yield b"".join(line % i for i in range(start, min(start + 10000,
                                                          names)))


def memory(pid):
    """VmRSS and VmHWM of process `pid`, in bytes."""
    with open("/proc/%d/status" % pid, "rb") as f:
        text = f.read()
    return tuple(int(re.search(rb"\n%s:\s+(\d+) kB" % key, text).group(1))
                 * 1024 for key in (b"VmRSS", b"VmHWM"))


def reset_peak(pid):
    """Sets VmHWM back to VmRSS; False where the kernel does not allow it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class PeakSampler:
    """Reads the VmRSS of `pid` every SAMPLE_EVERY seconds while in a `with`
    block; `peak` is the largest reading, `hwm` VmHWM at the end (reset at
    the start when the kernel allows it, else None)."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.hwm = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while True:
            self.peak = max(self.peak, memory(self.pid)[0])
            if self._stop.wait(SAMPLE_EVERY):
                break
        self.peak = max(self.peak, memory(self.pid)[0])

    def __enter__(self):
        self._reset = reset_peak(self.pid)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        if self._reset:
            self.hwm = memory(self.pid)[1]
        return False


def fetch(port, path):
    """Sends GET `path` on a new connection and reads the reply to its end;
    returns the time it ended and the raw reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Connection: close\r\n\r\n" % path.encode())
        pieces = []
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            pieces.append(piece)
    return time.perf_counter(), b"".join(pieces)


def body_of(reply):
    """The body of a raw 200 reply, its chunks joined; None if the reply is
    not a 200 or is cut short."""
    head, _, rest = reply.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 "):
        return None
    if not re.search(rb"\r\ntransfer-encoding:\s*chunked", head, re.I):
        return rest
    parts = []
    at = 0
    while True:
        end = rest.find(b"\r\n", at)
        if end < 0:
            return None
        size = int(rest[at:end].split(b";")[0], 16)
        if size == 0:
            return b"".join(parts) if rest[end:end + 4] == b"\r\n\r\n" \
                else None
        start = end + 2
        if rest[start + size:start + size + 2] != b"\r\n":
            return None
        parts.append(rest[start:start + size])
        at = start + size + 2


def series_count(body):
    """The samples of a text body, less OpenMetrics' `_created` lines, which
    come beside a counter's own (the benchmarks' names never end so)."""
    lines = body.count(b"\n")
    comments = body.count(b"\n#") + body.startswith(b"#")
    created = len(re.findall(rb"^[^ {]*_created[ {]", body, re.M))
    return lines - comments - created


def scrape_once(port):
    """Wall time of one scrape of /metrics, and its reply."""
    start = time.perf_counter()
    end, reply = fetch(port, "/metrics")
    return end - start, reply


def _client(port, start, done, results, i):
    start.wait()
    try:
        end, reply = fetch(port, "/metrics")
    except OSError:
        end, reply = time.perf_counter(), b""
    # Checked once every client is done, so as not to slow the others.
    done.wait()
    body = body_of(reply)
    results.put((i, end, None if body is None else
                 hashlib.sha256(body).digest()))


def scrape_together(port, clients):
    """Wall time from letting `clients` client processes go at once to the
    last whole reply, each one's own time, and the digests of the bodies
    (None for a reply that is not a whole 200). Processes rather than
    threads, so that the clients do not take turns at one interpreter."""
    context = multiprocessing.get_context("fork")
    start_line = context.Barrier(clients + 1)
    done = context.Barrier(clients)
    results = context.Queue()
    workers = [context.Process(target=_client,
                               args=(port, start_line, done, results, i))
               for i in range(clients)]
    for worker in workers:
        worker.start()
    start_line.wait()
    start = time.perf_counter()
    got = [results.get(timeout=TIMEOUT) for _ in workers]
    for worker in workers:
        worker.join(timeout=TIMEOUT)
    got.sort()
    ends = [end - start for _, end, _ in got]
    return max(ends), ends, [digest for _, _, digest in got]


def curl_together(port, clients, folder):
    """As scrape_together, with a curl process a client, each writing the
    body to a file of its own: clients that cost the machine little."""
    paths = [os.path.join(folder, "body-%d" % i) for i in range(clients)]
    url = "http://127.0.0.1:%d/metrics" % port
    start = time.perf_counter()
    workers = [subprocess.Popen(["curl", "-sf", "-o", path, url])
               for path in paths]
    ends = []
    for worker in workers:
        worker.wait(timeout=TIMEOUT)
        ends.append(time.perf_counter() - start)
    digests = []
    for worker, path in zip(workers, paths):
        if worker.returncode != 0:
            digests.append(None)
            continue
        with open(path, "rb") as f:
            digests.append(hashlib.sha256(f.read()).digest())
        os.unlink(path)
    return max(ends), ends, digests


class ListeningRun:
    """`metrics-tee -q --listen 127.0.0.1:0`, its input a pipe: `proc`, and
    `port`, once it has said where it listens; exits if it does not."""

    def __init__(self, metrics_tee):
        self.proc = subprocess.Popen(
            [metrics_tee, "-q", "--listen", "127.0.0.1:0"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        line = self.proc.stderr.readline()
        found = re.search(rb"listening on http://[^ ]+:(\d+)/metrics", line)
        if not found:
            stop(self.proc)
            sys.exit("no listening message: %r" % line)
        self.port = int(found.group(1))
        self._errors = queue.Queue()
        threading.Thread(
            target=lambda: self._errors.put(self.proc.stderr.read()),
            daemon=True).start()

    def failure(self):
        """Once the run is stopped: how it failed, or None."""
        try:
            late = self._errors.get(timeout=5)
        except queue.Empty:
            late = b""
        if self.proc.returncode in (0, -signal.SIGTERM):
            return None
        return "metrics-tee ended with %s: %s" % (
            self.proc.returncode, late.decode(errors="replace")[-2000:])


def wait_for_input(port, proc, names):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("metrics-tee ended with %d" % proc.returncode)
        _, reply = fetch(port, "/status.json")
        status = body_of(reply) or b""
        read = re.search(rb'"lines_read":\s*(\d+)', status)
        folded = re.search(rb'"metric_lines":\s*(\d+)', status)
        if read and folded and int(read.group(1)) == int(
                folded.group(1)) == names:
            return
        time.sleep(0.05)
    sys.exit("metrics-tee did not read the %d lines in %g s" % (names,
                                                               TIMEOUT))


def stop(proc):
    """Ends the run by closing its input; signals it by pid if it lingers."""
    try:
        proc.stdin.close()
    except OSError:
        pass
    for sig in (None, signal.SIGTERM, signal.SIGKILL):
        if sig is not None:
            proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
            return
        except subprocess.TimeoutExpired:
            pass


def promtool_verdict(body):
    """None without promtool; else True if `promtool check metrics` passes
    the body, with its complaints."""
    tool = shutil.which("promtool")
    if not tool:
        return None, ""
    run = subprocess.run([tool, "check", "metrics"], input=body,
                         capture_output=True, timeout=120)
    return run.returncode == 0, (run.stdout + run.stderr).decode(
        errors="replace").strip()


def settle(pid):
    """VmRSS of `pid` AFTER_BURST seconds from now."""
    start = time.monotonic()
    readings = []
    for at in AFTER_BURST:
        time.sleep(max(0.0, start + at - time.monotonic()))
        readings.append(memory(pid)[0])
    return readings


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metrics_tee")
    parser.add_argument("--names", type=int, default=200000)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--labelled", action="store_true")
    parser.add_argument("--curl", action="store_true",
                        help="scrape with curl processes")
    args = parser.parse_args()
    n, clients = args.names, args.clients

    run = ListeningRun(args.metrics_tee)
    proc, port = run.proc, run.port
    try:
        for chunk in metric_lines(n, args.labelled):
            proc.stdin.write(chunk)
        proc.stdin.flush()
        wait_for_input(port, proc, n)
        rest = memory(proc.pid)[0]

        with PeakSampler(proc.pid) as sampler:
            single_time, reply = scrape_once(port)
        first_peak = sampler.peak if sampler.hwm is None else sampler.hwm
        reference = body_of(reply)
        if reference is None or series_count(reference) != n:
            sys.exit("the first scrape holds %s series, not %d" % (
                "no" if reference is None else series_count(reference), n))
        reference_digest = hashlib.sha256(reference).digest()

        folder = tempfile.mkdtemp(prefix="scrapes-", dir="/dev/shm"
                                  if os.path.isdir("/dev/shm") else None)
        single, together, slowest_first = [], [], []
        single_peak, together_peak = [], []
        single_hwm, together_hwm = [], []
        before, after = [], []
        bad = 0
        for round_ in range(args.rounds):
            for what in (("single", "together") if round_ % 2 == 0
                         else ("together", "single")):
                if what == "single":
                    with PeakSampler(proc.pid) as sampler:
                        if args.curl:
                            elapsed, _, digests = curl_together(port, 1,
                                                                folder)
                            bad += digests[0] != reference_digest
                        else:
                            elapsed, reply = scrape_once(port)
                            bad += body_of(reply) != reference
                    single.append(elapsed)
                    single_peak.append(sampler.peak)
                    single_hwm.append(sampler.hwm)
                    continue
                before.append(memory(proc.pid)[0])
                with PeakSampler(proc.pid) as sampler:
                    elapsed, ends, replies = (
                        curl_together(port, clients, folder) if args.curl
                        else scrape_together(port, clients))
                together.append(elapsed)
                slowest_first.append(min(ends))
                together_peak.append(sampler.peak)
                together_hwm.append(sampler.hwm)
                bad += sum(d != reference_digest for d in replies)
                del replies
                after.append(settle(proc.pid))
        os.rmdir(folder)
        verdict, complaints = promtool_verdict(reference)
    finally:
        stop(proc)

    size = len(reference)
    low = lambda xs: min(xs)  # noqa: E731
    mid = statistics.median
    print("%d %s series, %.1f MiB a body; %d rounds, order alternating; "
          "%d CPUs (nproc %d)" % (
              n, "labelled" if args.labelled else "unlabelled", size / MIB,
              args.rounds, len(os.sched_getaffinity(0)), os.cpu_count()))
    print("first scrape after loading: %.3f s" % single_time)
    print("%-24s %9s %9s %10s %12s %9s" % ("time", "least s", "median s",
                                           "scrapes/s", "series/s", "MiB/s"))
    for label, times, count in (("1 scrape", single, 1),
                                ("%d at once" % clients, together, clients)):
        best = low(times)
        print("%-24s %9.3f %9.3f %10.1f %12.0f %9.1f" % (
            label, best, mid(times), count / best, count * n / best,
            count * size / MIB / best))
    print("%-24s %9.3f %9.3f" % ("  first of them done", low(slowest_first),
                                 mid(slowest_first)))
    for label, ratio in (("least", low(together) / low(single)),
                         ("median", mid(together) / mid(single))):
        ok = ratio <= CONCURRENT_OVER_SINGLE
        print("%d at once / 1 scrape, %-6s %6.2f (target %.1f) %s" % (
            clients, label, ratio, CONCURRENT_OVER_SINGLE,
            "ok" if ok else "MISSED"))

    print("%-36s %9s %9s" % ("resident memory, MiB", "median", "largest"))
    rows = [("at rest before any scrape", [rest]),
            ("peak of the first scrape", [first_peak]),
            ("peak of 1 scrape (sampled)", single_peak),
            ("peak of %d at once (sampled)" % clients, together_peak)]
    if None not in single_hwm + together_hwm:
        rows += [("peak of 1 scrape (VmHWM)", single_hwm),
                 ("peak of %d at once (VmHWM)" % clients, together_hwm)]
    rows.append(("just before %d at once" % clients, before))
    for i, at in enumerate(AFTER_BURST):
        rows.append(("%g s after %d at once" % (at, clients),
                     [a[i] for a in after]))
    for label, values in rows:
        print("%-36s %9.1f %9.1f" % (label, mid(values) / MIB,
                                     max(values) / MIB))
    one = mid(single_hwm if None not in single_hwm else single_peak)
    many = mid(together_hwm if None not in together_hwm else together_peak)
    print("peak of %d at once / peak of 1: %.2f; above rest: %.2f "
          "(%.1f MiB / %.1f MiB)" % (
              clients, many / one, (many - rest) / max(one - rest, 1),
              (many - rest) / MIB, (one - rest) / MIB))
    for i, at in enumerate(AFTER_BURST):
        print("%g s after %d at once / at rest: %.2f; / just before: %.2f"
              % (at, clients, mid([a[i] for a in after]) / rest,
                 mid([a[i] / b for a, b in zip(after, before)])))

    failed = False
    if bad:
        print("FAILED: %d bodies differ from the first or are cut short"
              % bad)
        failed = True
    if verdict is None:
        print("promtool not on PATH: the text format was not checked")
    elif verdict:
        print("promtool check metrics: passed")
    else:
        print("FAILED: promtool check metrics: %s" % complaints[:2000])
        failed = True
    failure = run.failure()
    if failure:
        print("FAILED: " + failure)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
