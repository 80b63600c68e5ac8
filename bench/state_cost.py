#!/usr/bin/env python3
"""What --state costs over many series: saves while lines trickle in, the
memory it adds, and loading it again.

usage: state_cost.py METRICS_TEE [--series N] [--seconds S] [--rate R]

Writes a log of N (1 000 000 by default) counters, each named once, and
follows it with `metrics-tee -F -q -o /dev/null LOG`, with --state and
without. Once the log is folded, R lines a second (2 by default) to counters
already there are appended for S seconds (30 by default), and the CPU time
of all the run's threads over those seconds is read from
/proc/PID/task/*/schedstat. Peak resident memory (VmHWM) is read at the end
of each run. Then the state is loaded by a run whose fold options differ
(--max-series), which reads and checks the whole state and its journal and
then refuses it: the time of that run is the load's. Targets: under 2 % of
a core while lines trickle in, peak memory with --state at most 1.3 times
without, a load under 1 s. Prints each figure; exits 1 if a target is
missed.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from follow_scale import cpu_ns

TARGET_CPU = 0.02
TARGET_MEMORY = 1.3
TARGET_LOAD = 1.0


def cpu_seconds(pid):
    """CPU time of all the process's threads, in seconds."""
    return cpu_ns(pid) / 1e9


def peak_resident(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def wait_idle(pid, pause=1.0):
    """Waits until the run has taken no CPU for `pause` seconds."""
    last = cpu_seconds(pid)
    while True:
        time.sleep(pause)
        now = cpu_seconds(pid)
        if now - last < 0.01 * pause:
            return
        last = now


def follow(tool, log, args, seconds, rate, series):
    proc = subprocess.Popen([tool, "-F", "-q", "-o", os.devnull, *args, log],
                            stdin=subprocess.DEVNULL)
    try:
        wait_idle(proc.pid)
        before = cpu_seconds(proc.pid)
        started = time.monotonic()
        with open(log, "ab", buffering=0) as f:
            for n in range(int(seconds * rate)):
                f.write(b"[metric:counter] c_%07d 1\n" % (n * 7919 % series))
                time.sleep(max(0.0, started + (n + 1) / rate -
                               time.monotonic()))
        cpu = cpu_seconds(proc.pid) - before
        elapsed = time.monotonic() - started
        peak = peak_resident(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=600)
    return cpu / elapsed, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--series", type=int, default=1_000_000)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--rate", type=float, default=2)
    options = parser.parse_args()
    work = tempfile.mkdtemp()
    try:
        log = os.path.join(work, "app.log")
        state = os.path.join(work, "state.json")
        with open(log, "wb") as f:
            f.write(b"".join(b"[metric:counter] c_%07d 1\n" % n
                             for n in range(options.series)))
        plain_cpu, plain_peak = follow(options.tool, log, [], options.seconds,
                                       options.rate, options.series)
        state_cpu, state_peak = follow(options.tool, log, ["--state", state],
                                       options.seconds, options.rate,
                                       options.series)
        with open(state + ".journal", "rb") as f:
            saves = f.read().count(b"\n") - 1  # after the header
        sizes = {name: os.path.getsize(os.path.join(work, name))
                 for name in os.listdir(work) if name.startswith("state")}
        started = time.monotonic()
        result = subprocess.run(
            [options.tool, "-q", "--max-series", "1", "--state", state],
            stdin=subprocess.DEVNULL, capture_output=True)
        load = time.monotonic() - started
        if b"written for other options" not in result.stderr:
            sys.exit("the load was not refused as planned: %r" %
                     result.stderr)
    finally:
        shutil.rmtree(work)
    memory = state_peak / plain_peak
    print("%d series, %g lines/s for %g s" % (
        options.series, options.rate, options.seconds))
    print("without --state: %.2f %% of a core, peak %.1f MiB" % (
        100 * plain_cpu, plain_peak / 2 ** 20))
    print("with --state:    %.2f %% of a core, peak %.1f MiB (%.2fx)" % (
        100 * state_cpu, state_peak / 2 ** 20, memory))
    print("saves in the journal: %d" % saves)
    print("state files: %s" % ", ".join(
        "%s %.1f MB" % (name, size / 1e6) for name, size in sorted(
            sizes.items())))
    print("load: %.2f s" % load)
    missed = [what for what, ok in (
        ("CPU", state_cpu < TARGET_CPU), ("memory", memory <= TARGET_MEMORY),
        ("load", load < TARGET_LOAD)) if not ok]
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
