#!/usr/bin/env python3
"""Soak test: korvix works off a long queue while a helper drops add files and
random SIGINT, SIGTERM, SIGHUP and SIGKILL stop it; it is restarted until the
work file is empty. Then:

- no assignment is lost: every one has its summary record;
- no known factor is missing from the results, and every reported factor
  divides its Mersenne number;
- an assignment worked twice only where a SIGKILL fell between its summary
  record and the rewrite of the work file (these are counted);
- every results line is well formed;
- resident memory after the last assignment of the last, long run is within
  10% of the figure after its tenth assignment.

Prints its figures at the end; exits 1 when a check fails.
  tools/soak.py --korvix build/korvix                  (the full run)
  tools/soak.py --korvix build/korvix --short          (the CI version)
"""
import argparse
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

SETTINGS = {
    "SievePrimesMin": "256", "SievePrimesMax": "1000000", "SievePrimes": "2000",
    "SievePrimesAdjust": "0", "NumStreams": "3", "GridSize": "0",
    "WorkFile": "worktodo.txt", "ResultsFile": "results.txt",
    "Checkpoints": "120", "CheckpointDelay": "3600", "Stages": "1",
    "StopAfterFactor": "1", "PrintMode": "0", "ProgressHeader": "hdr",
    "PrintFormat": "cls %C|%c", "VectorSize": "16", "GPUType": "CPU", "SieveOnGPU": "0",
}

RESULT_LINE = re.compile(
    r"M(\d+) has a factor: (\d+) \[TF:(\d+):(\d+)\*?:korvix 0\.12-Win \w+\]$"
    r"|found (\d+) factors? for M(\d+) from 2\^ ?(\d+) to 2\^ ?(\d+)( \(partially tested\))? \[korvix 0\.12-Win \w+\]$"
    r"|no factor for M(\d+) from 2\^(\d+) to 2\^(\d+) \[korvix 0\.12-Win \w+\]$")
GOT_ASSIGNMENT = re.compile(r"^got assignment: exp=(\d+) bit_min=(\d+) bit_max=(\d+)")


def is_prime(n):
    """Miller-Rabin with the first 13 prime bases: exact far beyond the sizes used here."""
    bases = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41)
    if n < 2:
        return False
    for b in bases:
        if n % b == 0:
            return n == b
    d, r = n - 1, 0
    while d % 2 == 0:
        d, r = d // 2, r + 1
    for b in bases:
        x = pow(b, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def selftest_rows():
    """(p, b, k) of the program's own known-factor table."""
    table = None
    for base, _, files in os.walk(os.path.join(ROOT, "src")):
        if "selftest_table.cpp" in files:
            table = os.path.join(base, "selftest_table.cpp")
    row = re.compile(r"\{(\d+)u, (\d+), 0x([0-9A-F]+)u, 0x([0-9A-F]+)u\}")
    with open(table) as f:
        for m in row.finditer(f.read()):
            yield int(m.group(1)), int(m.group(2)), int(m.group(3), 16) | int(m.group(4), 16) << 32


def known_factor_assignments(rng, count):
    """(p, b, b+1, f): prime factors of small bit levels from the known-factor table, checked again here."""
    rows = []
    for p, b, k in selftest_rows():
        f = 2 * k * p + 1
        if 30 <= b <= 44 and p >= 1000000 and pow(2, p, f) == 1 and 2 ** b <= f < 2 ** (b + 1) and is_prime(f):
            rows.append((p, b, b + 1, f))
    rows = sorted(set(rows))
    rng.shuffle(rows)
    picked, seen = [], set()
    for r in rows:
        if (r[0], r[1]) not in seen:
            seen.add((r[0], r[1]))
            picked.append(r)
    return picked[:count]


def filler_assignments(rng, count, taken):
    out = []
    while len(out) < count:
        p = rng.randrange(1000001, 60000000, 2)
        if p in taken or not is_prime(p):
            continue
        taken.add(p)
        b = rng.randrange(28, 34)
        out.append((p, b, b + 1, None))
    return out


def line_of(a):
    return "Factor=%d,%d,%d\n" % a[:3]


class LockedFile:
    """The lock protocol as a helper program follows it."""

    def __init__(self, path):
        self.lock = path + ".lck"

    def __enter__(self):
        while True:
            try:
                fd = os.open(self.lock, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
                os.close(fd)
                return self
            except FileExistsError:
                time.sleep(0.01)

    def __exit__(self, *exc):
        os.remove(self.lock)


def vm_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.dir = args.dir or tempfile.mkdtemp(prefix="korvix-soak-")
        os.makedirs(self.dir, exist_ok=True)
        n_known = max(2, args.assignments // 4)
        known = known_factor_assignments(self.rng, n_known)
        fill = filler_assignments(self.rng, args.assignments - len(known), {a[0] for a in known})
        queue = known + fill
        self.rng.shuffle(queue)
        self.all = queue
        n_add = max(1, len(queue) // 5) if args.adds else 0
        self.pending_adds = [queue[len(queue) - n_add:][i::args.adds] for i in range(args.adds)] if n_add else []
        self.initial = queue[:len(queue) - n_add]
        self.signals_left = list(args.signal_plan)
        self.rng.shuffle(self.signals_left)
        self.figures = {"runs": 0, "SIGINT": 0, "SIGTERM": 0, "SIGHUP": 0, "SIGKILL": 0, "resumes": 0,
                        "add files": 0, "lock waits": 0}
        self.killed_during = set()  # assignments that were running when a SIGKILL came
        self.rss = {"after 10th": None, "last": None, "assignments": 0}

    def work_left(self):
        with LockedFile(os.path.join(self.dir, "worktodo.txt")):
            text = open(os.path.join(self.dir, "worktodo.txt")).read()
        return [l for l in text.splitlines() if l.startswith("Factor=")]

    def drop_add_file(self):
        """Writes the next batch into worktodo.add under its lock (appending to one that waits)."""
        batch = self.pending_adds.pop(0)
        path = os.path.join(self.dir, "worktodo.add")
        with LockedFile(path):
            with open(path, "a") as f:
                f.writelines(line_of(a) for a in batch)
        self.figures["add files"] += 1

    def setup(self):
        if self.args.kernel_file is not None:
            shutil.copy(self.args.kernel_file, os.path.join(self.dir, "korvix_Kernels.cl"))
        with open(os.path.join(self.dir, "korvix.ini"), "w") as f:
            f.writelines("%s=%s\n" % kv for kv in SETTINGS.items())
        with open(os.path.join(self.dir, "worktodo.txt"), "w") as f:
            f.write("# soak queue\n")
            f.writelines(line_of(a) for a in self.initial)

    def one_run(self):
        """Starts korvix once and sends it at most one signal; returns (exit code, signal not sent)."""
        run_no = self.figures["runs"]
        self.figures["runs"] += 1
        sig = None
        if self.signals_left and len(self.work_left()) > self.args.keep_for_last:
            sig = self.signals_left.pop()
        last_run = sig is None  # not signalled: its memory is watched
        # The signal comes after a random number of started assignments and a random pause.
        after_assignments = self.rng.randrange(1, 4)
        pause = self.rng.uniform(0.0, 2.5)
        proc = subprocess.Popen([self.args.korvix, "-d", "11"], cwd=self.dir, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out, pending = b"", b""
        got = 0
        current = None
        signal_at = None
        held_lock = None
        while True:
            r, _, _ = select.select([proc.stdout], [], [], 0.2)
            if r:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    text = line.decode(errors="replace")
                    m = GOT_ASSIGNMENT.match(text)
                    if m:
                        got += 1
                        current = tuple(int(x) for x in m.groups())
                        if sig is not None and got >= after_assignments and signal_at is None:
                            signal_at = time.monotonic() + pause
                        if last_run:
                            self.rss["assignments"] = got
                            if got == 11:
                                self.rss["after 10th"] = vm_rss_kib(proc.pid)
                            if got > 11 and self.is_last_assignment():
                                held_lock = self.hold_work_file_lock()
                    if "already exists, waiting" in text:
                        self.figures["lock waits"] += 1
                        if held_lock and "worktodo.txt.lck" in text:
                            self.rss["last"] = vm_rss_kib(proc.pid)
                            os.remove(held_lock)
                            held_lock = None
                    if "found a valid checkpoint file" in text:
                        self.figures["resumes"] += 1
            if self.pending_adds and got > 0 and self.rng.random() < 0.02:
                self.drop_add_file()
            if signal_at is not None and time.monotonic() >= signal_at and proc.poll() is None:
                self.figures[signal.Signals(sig).name] += 1
                if sig == signal.SIGKILL and current is not None:
                    self.killed_during.add(current)
                proc.send_signal(sig)
                signal_at = None
                sig = None
        code = proc.wait()
        if held_lock and os.path.exists(held_lock):
            os.remove(held_lock)
        with open(os.path.join(self.dir, "run-%03d.log" % run_no), "wb") as f:
            f.write(out)
        return code, sig

    def is_last_assignment(self):
        return len(self.work_left()) == 1 and not self.pending_adds and not os.path.exists(
            os.path.join(self.dir, "worktodo.add"))

    # The sample after the last assignment: korvix is held at the lock of the
    # work-file rewrite that follows it, so the sample cannot miss it.
    def hold_work_file_lock(self):
        lock = os.path.join(self.dir, "worktodo.txt.lck")
        while True:
            try:
                os.close(os.open(lock, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
                return lock
            except FileExistsError:
                time.sleep(0.001)

    def run(self):
        self.setup()
        start = time.monotonic()
        failures = []
        while True:
            code, unsent = self.one_run()
            if code not in (0, -signal.SIGKILL):
                failures.append("run %d ended with exit code %d" % (self.figures["runs"] - 1, code))
            if unsent is not None:
                self.signals_left.append(unsent)  # the run ended before its signal
            add_waiting = os.path.exists(os.path.join(self.dir, "worktodo.add"))
            if self.pending_adds and not add_waiting:
                self.drop_add_file()
            elif not self.work_left() and not self.pending_adds and not add_waiting:
                break
            if self.figures["runs"] > len(self.all) + len(self.args.signal_plan) + 10:
                failures.append("the work file did not empty")
                break
        self.figures["wall time"] = "%.0f s" % (time.monotonic() - start)
        failures += self.check()
        return failures

    def check(self):
        failures = []
        results = open(os.path.join(self.dir, "results.txt")).read().splitlines()
        summaries, factors = {}, {}
        for n, line in enumerate(results):
            m = RESULT_LINE.match(line)
            if not m:
                failures.append("malformed results line %d: %r" % (n + 1, line))
                continue
            if m.group(1):
                p, f = int(m.group(1)), int(m.group(2))
                if pow(2, p, f) != 1:
                    failures.append("not a factor: %s" % line)
                factors.setdefault((p, f), 0)
                factors[(p, f)] += 1
            else:
                g = m.groups()
                p, lo, hi = (int(g[5]), int(g[6]), int(g[7])) if g[5] else (int(g[9]), int(g[10]), int(g[11]))
                summaries.setdefault((p, lo, hi), 0)
                summaries[(p, lo, hi)] += 1
        lost = [a for a in self.all if a[:3] not in summaries]
        missing = [a for a in self.all if a[3] is not None and (a[0], a[3]) not in factors]
        twice = [k for k, c in summaries.items() if c > 1]
        unexplained = [k for k in twice if k not in self.killed_during or summaries[k] > 2]
        self.figures["assignments"] = len(self.all)
        self.figures["known factors"] = sum(1 for a in self.all if a[3] is not None)
        self.figures["lost"] = len(lost)
        self.figures["factors missing"] = len(missing)
        self.figures["worked twice (kill between record and rewrite)"] = len(twice) - len(unexplained)
        self.figures["duplicate factor lines"] = sum(c - 1 for c in factors.values())
        if lost:
            failures.append("assignments lost: %s" % lost)
        if missing:
            failures.append("factors missing: %s" % missing)
        if unexplained:
            failures.append("worked twice without a kill between record and rewrite: %s" % unexplained)
        left = [l for l in self.work_left()]
        if left:
            failures.append("work file not empty: %s" % left)
        if self.rss["after 10th"] and self.rss["last"]:
            a, b = self.rss["after 10th"], self.rss["last"]
            self.figures["VmRSS after 10th / last assignment"] = "%d / %d kB (%d assignments in the last run)" % (
                a, b, self.rss["assignments"])
            if abs(b - a) > 0.10 * a:
                failures.append("resident memory grew from %d to %d kB" % (a, b))
        elif not self.args.short:
            failures.append("the last run was too short to compare its memory: %s" % self.rss)
        return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--korvix", default=os.path.join(ROOT, "build", "korvix"))
    ap.add_argument("--kernel-file", default=None, help="kernel file to override the built-in source with")
    ap.add_argument("--dir", default=None, help="working folder (default: a new temporary one, kept)")
    ap.add_argument("--assignments", type=int, default=220)
    ap.add_argument("--adds", type=int, default=6, help="add files dropped while it runs")
    ap.add_argument("--signals", type=int, default=10, help="signals of each kind")
    ap.add_argument("--keep-for-last", type=int, default=20,
                    help="assignments left for the last run, which is not signalled")
    ap.add_argument("--seed", type=int, default=14)
    ap.add_argument("--short", action="store_true", help="the CI version: a few assignments and signals")
    args = ap.parse_args()
    args.korvix = os.path.abspath(args.korvix)
    if args.short:
        args.assignments, args.adds, args.signals, args.keep_for_last = 10, 1, 1, 2
    args.signal_plan = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL] * args.signals
    soak = Soak(args)
    failures = soak.run()
    for k, v in soak.figures.items():
        print("%-50s %s" % (k, v))
    print("folder", soak.dir)
    for f in failures:
        print("FAILED:", f)
    if not failures and not args.dir:
        shutil.rmtree(soak.dir)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
