#!/usr/bin/env bash
# Runs two korvix binaries on the same corpus of runs and compares what they
# print and the files they leave, with what legitimately changes between runs
# (times, rates, time stamps, the self-test's random windows) masked out.
# Meant for a change that must keep behaviour: a refactoring, a new build.
#
#   tools/compare_binaries.sh OLD_BUILD_DIR NEW_BUILD_DIR [WORK_DIR]
#
# Each build directory holds korvix, korvix.ini and korvix_Kernels.cl (a build
# tree does). Every case runs in two fresh folders, one per binary, with the
# settings file of the build directory changed as the case says, on the device
# of -d 11 (PoCL); CASES=REGEX runs only the cases whose name matches. Prints one line per case ("same" or "DIFFERENT") and the
# differences; exits 1 when any case differs.
#
# What is masked: the progress line's timing columns (ETA, GHz, time/class,
# rate, CPU idle: the done, #FCs and SieveP. columns stay), the JSON time
# stamp, the session and total times, the program's path in the usage text, the dots of the kernel build, the
# start-up self-test's case list (its windows are placed at random offsets),
# the "Kernel source:" line and the compile-time options that older builds
# printed and nothing used (SIEVE_SIZE_LIMIT, SIEVE_SPLIT, MORE_CLASSES). Checkpoint files are compared whole, their
# version text included.
set -u
old_dir=$(cd "$1" && pwd)
new_dir=$(cd "$2" && pwd)
work=${3:-$(mktemp -d /tmp/korvix-compare.XXXXXX)}
mkdir -p "$work"
export KORVIX_PROGRESS_EVERY_CLASS=1
P=4294967291 # the largest prime below 2^32: short classes at high bit levels
differ=0

# settings: the build's korvix.ini with KEY=VALUE lines replaced or appended
make_ini() { # dir key=value...
  local dir=$1
  shift
  cp "$old_dir/korvix.ini" "$dir/korvix.ini"
  local kv key
  for kv in "$@"; do
    key=${kv%%=*}
    if grep -q "^$key=" "$dir/korvix.ini"; then
      sed -i "s|^$key=.*|$kv|" "$dir/korvix.ini"
    else
      echo "$kv" >>"$dir/korvix.ini"
    fi
  done
}

# checkpoint text as korvix writes it, for a run that resumes after class c
checkpoint() { # exp bit_min bit_max last_class factors
  python3 - "$@" <<'EOF'
import sys
exp, bmin, bmax, last, fac = sys.argv[1:]
text = f"{exp} {bmin} {bmax} 4620 korvix 0.12-Win: {last} {fac}"
crc = 0
for byte in text.encode():
    for bit in range(7, -1, -1):
        top = (crc >> 31) & 1
        crc = (crc << 1) & 0xFFFFFFFF
        if top != ((byte >> bit) & 1):
            crc ^= 0x04C11DB7
print(f"{text} {crc:08X}")
EOF
}

normalize() {
  awk '
    /^running a simple selftest/ { skip = 1; next }
    skip && /^selftest (PASSED|FAILED)/ { skip = 0; print "<start-up self-test>"; next }
    skip { next }
    /^Kernel source:/ { next }
    /^  (SIEVE_SIZE_LIMIT|SIEVE_SPLIT|MORE_CLASSES) / { next }
    /Compiling kernels/ { gsub(/\.+/, "..."); print; next }
    /^ *[0-9.]+% *\|/ {
      n = split($0, f, "|")
      line = f[1] "|" f[5] "|" f[7]
      if (n > 8) for (i = 9; i <= n; i++) line = line "|" f[i]
      print line; next
    }
    /^This session:/ { sub(/time .*/, "time <t>") }
    /total time spent|time spent since restart/ { sub(/spent.*/, "spent <t>") }
    /^Usage: / { sub(/^Usage: [^ ]*/, "Usage: korvix") }
    { gsub(/"timestamp":"[^"]*"/, "\"timestamp\":\"<t>\""); print }
  ' "$1"
}

# run_case NAME SETUP-FUNCTION ARGS...: SETUP-FUNCTION DIR prepares a folder
run_case() {
  local name=$1 setup=$2
  shift 2
  [[ "$name" =~ ${CASES:-.} ]] || return 0
  local which
  for which in old new; do
    local bin_dir=$old_dir
    [ "$which" = new ] && bin_dir=$new_dir
    local d="$work/$name.$which"
    rm -rf "$d" && mkdir -p "$d"
    "$setup" "$d"
    [ "$which" = old ] && cp "$old_dir/korvix_Kernels.cl" "$d/"
    (cd "$d" && timeout 600 "$bin_dir/korvix" "$@" >stdout.raw 2>stderr.raw; echo "exit $?" >exit.txt)
    rm -f "$d/korvix_Kernels.cl"
    normalize "$d/stdout.raw" >"$d/stdout.txt"
    normalize "$d/stderr.raw" >"$d/stderr.txt"
    for f in "$d"/results.json.txt "$d"/*.json.txt; do
      [ -f "$f" ] && normalize "$f" >"$f.n" && mv "$f.n" "$f"
    done
    rm -f "$d"/*.raw
  done
  if diff -r "$work/$name.old" "$work/$name.new" >"$work/$name.diff"; then
    echo "same       $name"
  else
    echo "DIFFERENT  $name"
    head -40 "$work/$name.diff"
    differ=1
  fi
}

plain() { make_ini "$1" "GPUSieve=0"; }
gs() { make_ini "$1" "GPUSieve=1"; }
gcn() { make_ini "$1" "GPUSieve=0" "GPUType=GCN"; }
gcn_gs() { make_ini "$1" "GPUSieve=1" "GPUType=GCN"; }
ck92() {
  plain "$1"
  checkpoint $P 80 81 4608 0 >"$1/M$P.ckp"
}
ck92_gs() {
  gs "$1"
  checkpoint $P 80 81 4608 0 >"$1/M$P.ckp"
}

# Every kernel label the choice rules reach, in both sieve modes. The
# barrett92 range resumes from a checkpoint before its last live class.
for mode in plain gs; do
  run_case "tf-63-$mode" $mode -d 11 -tf $P 40 45
  run_case "tf-15_75-$mode" $mode -d 11 -tf $P 62 63
  run_case "tf-72-$mode" $mode -d 11 -tf $P 63 64
  run_case "tf-79-$mode" $mode -d 11 -tf $P 64 65
  run_case "tf-92-$mode" ck92$([ $mode = gs ] && echo _gs) -d 11 -tf $P 80 81
done
run_case "tf-71-plain" gcn -d 11 -tf $P 61 63
run_case "tf-71-gs" gcn_gs -d 11 -tf $P 61 63

# A work file with factors, identifiers, stages, rejected lines of every kind
# and an add file.
workfile() {
  plain "$1"
  cat >"$1/worktodo.txt" <<EOF
Factor=57237629,1,34
Factor=ABCDEF0123456789ABCDEF0123456789,59585623,1,31
Factor=N/A,58518589,40,43
Factor=,50451481,44,46
factor=57980023,31,32
Factor=57237629,1,34
Test=57237629,70,1
Factor=57237628,60,61
Factor=99991,60,61
Factor=57237629,0,61
Factor=57237629,62,61
Factor=57237629,60,97
Factor=57237629,96,97
Factor=57237629,sixty,61
Factor=57237629,60
Factor=$P,64,65,66
EOF
  printf 'Factor=57980023,32,33\r\n' >"$1/worktodo.add"
}
workfile_gs() {
  workfile "$1"
  sed -i 's/^GPUSieve=.*/GPUSieve=1/' "$1/korvix.ini"
}
workfile_nostages() {
  workfile "$1"
  sed -i 's/^Stages=.*/Stages=0/; s/^StopAfterFactor=.*/StopAfterFactor=0/' "$1/korvix.ini"
}
run_case "workfile-plain" workfile -d 11
run_case "workfile-gs" workfile_gs -d 11
run_case "workfile-nostages" workfile_nostages -d 11

# Resuming a checkpoint the old binary wrote when it was stopped (the same
# file for both): copy the old binary's folder after a SIGTERM.
resume_src="$work/resume-source"
if [[ "resume-old-checkpoint" =~ ${CASES:-.} ]]; then
rm -rf "$resume_src" && mkdir -p "$resume_src"
plain "$resume_src"
cp "$old_dir/korvix_Kernels.cl" "$resume_src/"
echo "Factor=$P,67,68" >"$resume_src/worktodo.txt"
# stopped (SIGTERM: the class is finished and the checkpoint written) once
# the progress passes 80 %, so that the resumed runs are short
(
  cd "$resume_src" || exit
  "$old_dir/korvix" -d 11 >progress.txt 2>&1 &
  pid=$!
  while kill -0 $pid 2>/dev/null && ! grep -qE '^ *(8[0-9]|9[0-9])\.[0-9]%' progress.txt; do sleep 0.2; done
  kill -TERM $pid 2>/dev/null
  wait $pid
  rm -f progress.txt
)
rm -f "$resume_src/korvix_Kernels.cl" "$resume_src"/*.lck
resumed() { cp -r "$resume_src"/. "$1"/; }
if [ -f "$resume_src/M$P.ckp" ]; then
  echo "checkpoint of the old binary: $(cat "$resume_src/M$P.ckp")"
  run_case "resume-old-checkpoint" resumed -d 11
else
  echo "DIFFERENT  resume-old-checkpoint: the old binary left no checkpoint"
  differ=1
fi
fi

# Settings files with bad values, and command-line errors.
bad_ini() {
  make_ini "$1" "SievePrimes=abc" "NumStreams=99" "GridSize=-1" "Checkpoints=2" "VectorSize=3" \
    "GPUType=FOO" "PrintMode=7" "SieveOnGPU=2" "GPUSieveSize=5000" "Stages=x"
  echo "Factor=57980023,31,32" >"$1/worktodo.txt"
}
run_case "settings-bad-values" bad_ini -d 11
run_case "cli-no-device" plain -d 99 -tf $P 60 61
run_case "cli-bad-exponent" plain -d 11 -tf 4294967290 60 61
run_case "cli-small-exponent" plain -d 11 -tf 99991 60 61
run_case "cli-missing" plain -d 11 -tf $P 60
run_case "cli-unknown" plain -d 11 --frobnicate
run_case "cli-missing-ini" plain -d 11 -i nothere.ini -tf $P 60 61
run_case "cli-help" plain -h

exit $differ
