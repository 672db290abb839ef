#!/usr/bin/env python3
"""Whole-run throughput of korvix in two or more settings, side by side.

Each run works one range with -tf in a folder of its own; the progress line is
"cls <class>", and every line is stamped with the time it arrives and with the
process's CPU time read from /proc at that moment. The figures cover the
classes from line SKIP + 1 to line SKIP + CLASSES (or to the range's end), so
start-up and the first class (which carries the queue's start-up) stay out:

  GHz-days/day      the range's GHz-days for the measured classes over their
                    wall-clock time, the way the progress line credits a class
                    (the k range covered, not the candidates tested);
  per CPU-day       the same over the process's CPU time in that interval.

Modes alternate run by run so each sees the same machine load; the medians of
the runs and their ratio to the first mode are printed.

  bench/mode_bench.py [--bin build/korvix] [--exp P --bits LO HI] [--classes N] [--skip S]
                      [--runs R] [--cpus 2-14] [--mode 'name: KEY=V KEY=V'] ...

The default modes are the device sieve (GPUSieve=1) and the host sieve
(GPUSieve=0); every other setting comes from the base settings below.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BASE = """SievePrimesMin=5000
SievePrimesMax=1000000
SievePrimes=25000
SievePrimesAdjust=0
NumStreams=4
GridSize=3
Checkpoints=0
Stages=0
StopAfterFactor=0
PrintMode=0
ProgressHeader=#
PrintFormat=cls %C
VectorSize=16
GPUType=AUTO
"""

TICK = os.sysconf("SC_CLK_TCK")


def ghz_days(exp, lo, hi):
    # the range's GHz-days, as the progress line computes them
    p47 = 2.0 ** (lo - 47) if lo >= 47 else 0.0
    return 0.016968 * 1680 * p47 * (2.0 ** (hi - lo) - 1) / exp


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return None


def run_once(args, settings, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    if args.kernels is not None:
        shutil.copy(args.kernels, os.path.join(folder, "korvix_Kernels.cl"))
    # korvix takes a key's first line, so a mode's keys replace the base's lines
    keys = {kv.split("=", 1)[0] for kv in settings}
    with open(os.path.join(folder, "korvix.ini"), "w") as f:
        for line in BASE.splitlines():
            if line.split("=", 1)[0] not in keys:
                f.write(line + "\n")
        for kv in settings:
            f.write(kv + "\n")
    cmd = [args.bin, "-d", args.device, "-tf", str(args.exp), str(args.bits[0]), str(args.bits[1])]
    if args.cpus:
        cmd = ["taskset", "-c", args.cpus] + cmd
    # a line per class, however short (korvix paces short classes to about a line a second)
    env = dict(os.environ, KORVIX_PROGRESS_EVERY_CLASS="1")
    proc = subprocess.Popen(cmd, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1,
                            env=env)
    stamps = []  # (wall, cpu) at each class line
    want = args.skip + args.classes
    for line in proc.stdout:
        if not line.startswith("cls "):
            continue
        stamps.append((time.monotonic(), cpu_seconds(proc.pid)))
        if len(stamps) >= want + 1:
            proc.send_signal(2)
            break
    proc.stdout.close()
    proc.wait()
    end = min(len(stamps), want + 1) - 1
    if end <= args.skip or stamps[args.skip][1] is None or stamps[end][1] is None:
        sys.exit(f"too few classes in the run of {settings}: {len(stamps)}")
    classes = end - args.skip
    wall = stamps[end][0] - stamps[args.skip][0]
    cpu = stamps[end][1] - stamps[args.skip][1]
    work = ghz_days(args.exp, *args.bits) * classes / 960
    return work / (wall / 86400), (work / (cpu / 86400) if cpu > 0 else float("nan")), classes


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "korvix"))
    ap.add_argument("--kernels", default=None, help="kernel file (default: the binary's built-in source, or the file beside an older binary)")
    ap.add_argument("--device", default="11")
    ap.add_argument("--exp", type=int, default=66362159)
    ap.add_argument("--bits", type=int, nargs=2, default=[62, 63])
    ap.add_argument("--classes", type=int, default=200)
    ap.add_argument("--skip", type=int, default=1)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="")
    ap.add_argument("--mode", action="append", default=[], help="'name: KEY=V KEY=V'")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    beside = os.path.join(os.path.dirname(args.bin), "korvix_Kernels.cl")
    if args.kernels is None and os.path.isfile(beside):
        args.kernels = beside  # a build from before the kernel source was built in
    modes = []
    for m in args.mode or ["device: GPUSieve=1", "host: GPUSieve=0"]:
        name, _, kvs = m.partition(":")
        modes.append((name.strip(), kvs.split()))
    work = tempfile.mkdtemp(prefix="korvix_mode_bench.")
    try:
        results = {name: [] for name, _ in modes}
        for r in range(args.runs):
            for i, (name, kvs) in enumerate(modes):
                results[name].append(run_once(args, kvs, os.path.join(work, f"m{i}")))
        print(f"# M{args.exp} 2^{args.bits[0]}-2^{args.bits[1]}, classes {args.skip + 1}.., {args.runs} runs"
              f"{', cpus ' + args.cpus if args.cpus else ''}")
        first = None
        for name, kvs in modes:
            g = statistics.median(x[0] for x in results[name])
            c = statistics.median(x[1] for x in results[name])
            n = results[name][0][2]
            runs = " ".join(f"{x[0]:.1f}" for x in results[name])
            line = f"{name:10s} {' '.join(kvs):40s} classes {n:4d}  GHz-days/day {g:8.2f} ({runs})  per CPU-day {c:7.2f}"
            if first is None:
                first = (g, c)
            else:
                line += f"  first/this wall {first[0] / g:.2f} CPU {first[1] / c:.2f}"
            print(line, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
