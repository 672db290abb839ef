#!/bin/bash
# One whole -tf range on one device against the same range shared by two
# devices, on one machine's cores: PoCL shows two CPU devices with
# POCL_DEVICES="pthread pthread"; each device's thread pool is limited to half
# the cores with POCL_MAX_PTHREAD_COUNT in the two-device run, and the one
# device gets all of them. Runs alternate, one line per run, then the medians
# and their ratio. The figure is the range's own time, the "tf(): total time
# spent" lines of its stages (start-up and self-tests, one per device, are
# left out).
#
#   [GPUSIEVE=0|1] bench/multi_device_bench.sh <build dir> [runs, default 3] [exp bit_min bit_max, default 1002359 34 40]
set -euo pipefail
build=${1:?build dir}
runs=${2:-3}
exp=${3:-1002359}
lo=${4:-34}
hi=${5:-40}
bin=$(cd "$build" && pwd)/korvix
cores=$(nproc)
half=$(( cores / 2 > 0 ? cores / 2 : 1 ))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/korvix.ini" <<INI
SievePrimes=25000
SievePrimesAdjust=1
NumStreams=3
GridSize=3
Checkpoints=0
PrintMode=1
VectorSize=16
GPUType=AUTO
GPUSieve=${GPUSIEVE:-1}
INI

one_run() {  # label, env..., -d list
  local label=$1; shift
  local out
  out=$(cd "$work" && rm -f results.txt results.json.txt && env "$@" 2>/dev/null) || { echo "$label failed" >&2; exit 1; }
  # "tf(): total time spent: [1m ]2.345s" of every stage, in seconds, summed
  echo "$out" | tr '\r' '\n' | sed -n 's/^tf(): total time spent: *\([^(]*\)s.*/\1/p' |
    awk '{for (i = 1; i <= NF; i++) {v = $i; u = substr(v, length(v)); if (u == "m") t += 60 * v; else if (u == "h") t += 3600 * v; else if (u == "d") t += 86400 * v; else t += v}} END {print t}'
}

declare -a one two
for ((i = 0; i < runs; i++)); do
  t1=$(one_run one POCL_DEVICES="pthread" POCL_MAX_PTHREAD_COUNT=$cores "$bin" -d 11 -tf "$exp" "$lo" "$hi")
  t2=$(one_run two POCL_DEVICES="pthread pthread" POCL_MAX_PTHREAD_COUNT=$half "$bin" -d 11,12 -tf "$exp" "$lo" "$hi")
  echo "run $i: M$exp 2^$lo-2^$hi GPUSieve=${GPUSIEVE:-1}  one device ($cores threads) ${t1}s  two devices ($half threads each) ${t2}s"
  one+=("$t1")
  two+=("$t2")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
m1=$(median "${one[@]}")
m2=$(median "${two[@]}")
echo "median: one device ${m1}s, two devices ${m2}s, two/one time ratio $(echo "scale=3; $m2 / $m1" | bc)"
