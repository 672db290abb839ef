#!/usr/bin/env bash
# End-to-end throughput of a whole korvix run: GHz-days/day and M candidates/s
# from the progress line of a fixed assignment, stopped after a fixed number
# of classes. Give one or two korvix binaries; with two, runs alternate so both
# see the same machine load, and the script prints their ratio.
#
#   bench/e2e_bench.sh [options] KORVIX [KORVIX_B]
#     -e EXP -l BIT_MIN -u BIT_MAX   assignment (default 66362159 70 71)
#     -c CLASSES                     classes measured per run (default 12)
#     -r RUNS                        runs per binary (default 3)
#     -v VECTOR_SIZE -g GRID_SIZE -s NUM_STREAMS -p SIEVE_PRIMES
#     -d DEVICE                      device option (default 11)
#     -k KERNEL_FILE                 kernel source (default: the binary's built-in
#                                    source, or the file beside an older binary)
set -euo pipefail

exp=66362159 bmin=70 bmax=71 classes=12 runs=3
vs=16 gs=4 ns=3 sp=25000 dev=11 kfile=""
while getopts "e:l:u:c:r:v:g:s:p:d:k:" o; do
  case $o in
    e) exp=$OPTARG ;; l) bmin=$OPTARG ;; u) bmax=$OPTARG ;; c) classes=$OPTARG ;;
    r) runs=$OPTARG ;; v) vs=$OPTARG ;; g) gs=$OPTARG ;; s) ns=$OPTARG ;;
    p) sp=$OPTARG ;; d) dev=$OPTARG ;; k) kfile=$OPTARG ;;
    *) sed -n '2,15p' "$0"; exit 1 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '2,15p' "$0"; exit 1; }
bins=()
for b in "$@"; do bins+=("$(readlink -f "$b")"); done

work=$(mktemp -d /tmp/korvix_e2e_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One run: prints "g r t" per measured class (the first class is skipped: it
# carries the start-up of the queue).
run_once() {
  local bin=$1 dir=$2
  # Builds from before the kernel source was built in read it beside the binary.
  local kf=${kfile:-$(dirname "$bin")/korvix_Kernels.cl}
  rm -rf "$dir" && mkdir -p "$dir"
  if [ -n "$kfile" ] || [ -f "$kf" ]; then cp "$kf" "$dir/korvix_Kernels.cl"; fi
  cat > "$dir/korvix.ini" <<EOF
SievePrimesMin=5000
SievePrimesMax=1000000
SievePrimes=$sp
SievePrimesAdjust=0
NumStreams=$ns
GridSize=$gs
Checkpoints=0
Stages=0
StopAfterFactor=0
PrintMode=0
ProgressHeader=#
PrintFormat=cls %C %g %r %t
VectorSize=$vs
GPUType=AUTO
EOF
  (cd "$dir" && exec "$bin" -d "$dev" -tf "$exp" "$bmin" "$bmax" > out.txt 2> err.txt) &
  local pid=$!
  local want=$((classes + 1))
  while kill -0 "$pid" 2> /dev/null; do
    if [ "$(grep -c '^cls ' "$dir/out.txt" 2> /dev/null || true)" -ge "$want" ]; then
      kill -INT "$pid" 2> /dev/null || true
      break
    fi
    sleep 0.2
  done
  wait "$pid" || true
  grep '^cls ' "$dir/out.txt" | sed -n "2,${want}p" | awk '{print $3, $4, $5}'
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

declare -A g_all r_all
for ((i = 0; i < runs; i++)); do
  for j in "${!bins[@]}"; do
    lines=$(run_once "${bins[$j]}" "$work/run$j")
    g_all[$j]+=$(echo "$lines" | awk '{print $1}')$'\n'
    r_all[$j]+=$(echo "$lines" | awk '{print $2}')$'\n'
  done
done

declare -a g_med
kernel=$(sed -n 's/^Using GPU kernel "\(.*\)"$/\1/p' "$work/run0/out.txt" | head -1)
for j in "${!bins[@]}"; do
  g=$(printf '%s' "${g_all[$j]}" | grep -v '^$' | median)
  r=$(printf '%s' "${r_all[$j]}" | grep -v '^$' | median)
  g_med[$j]=$g
  printf 'e2e build=%s exp=%s bits=%s-%s kernel=%s VectorSize=%s GridSize=%s NumStreams=%s SievePrimes=%s classes=%sx%s rate=%s M/s GHz-days/day=%s\n' \
    "$(basename "$(dirname "${bins[$j]}")")/$(basename "${bins[$j]}")" "$exp" "$bmin" "$bmax" "${kernel:-?}" "$vs" "$gs" "$ns" "$sp" \
    "$runs" "$classes" "$r" "$g"
done
if [ ${#bins[@]} -eq 2 ]; then
  awk -v a="${g_med[0]}" -v b="${g_med[1]}" 'BEGIN { if (a > 0) printf "ratio B/A GHz-days/day = %.3f\n", b / a }'
fi
