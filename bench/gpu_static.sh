#!/usr/bin/env bash
# Static benchmark of the kernels on two GPU targets, without a GPU: the
# instructions of the exponent loop per squaring step and the registers per
# kernel, for NVIDIA sm_86 (SASS from ptxas and nvdisasm; PTX counts when
# nvdisasm is missing) and AMD gfx1030 (the ISA from llc), for a kernel file
# before (its GPU shape) and after a change (every shape: cpu, gpu, nvidia,
# amd). The last lines give, per target and family, the step of the target's
# own shape averaged over the mix below:
#   static <target> <family> <figure> <unit>
# (sm_86 nvidia, gfx1030 amd; units SASS or PTX instructions, weighted VALU
# cycles on AMD), and the cost of one candidate for p = 130000001 (the loop's
# steps as that exponent runs them and the kernel's set-up around it):
#   static-candidate <target> <family> <figure> <unit>
#
#   bench/gpu_static.sh [--before FILE | --before-ref GITREF] [--after FILE]
#
# --after defaults to build/kernels/korvix_Kernels.cl; the before file is assembled
# from the kernel pieces at GITREF (default 981ee36, the kernels before the 64-bit exponent
# loop and the vendor shapes). A file older than the static helpers is built with "inline" read as
# "static inline", which changes nothing but the linkage.
#
# nvdisasm: pip package nvidia-cuda-nvdisasm (found through python3), or NVDISASM=path.
set -euo pipefail
cd "$(dirname "$0")/.."

before=""
before_ref=981ee36
after=build/kernels/korvix_Kernels.cl
while [ $# -gt 0 ]; do
  case $1 in
    --before) before=$2; shift 2 ;;
    --before-ref) before_ref=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    *) echo "unknown argument $1"; exit 2 ;;
  esac
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if [ -z "$before" ]; then
  before=$dir/before.cl
  : > "$before"
  for piece in $(git ls-tree --name-only "$before_ref" kernels/ | grep '\.cl$' | sort); do
    printf '// ---- %s ----\n' "$(basename "$piece")" >> "$before"
    git show "$before_ref:$piece" >> "$before"
    printf '\n' >> "$before"
  done
fi

PTXAS=${PTXAS:-/usr/local/cuda/bin/ptxas}
NVDISASM=${NVDISASM:-$(python3 -c 'import nvidia, os, glob; print((glob.glob(os.path.join(nvidia.__path__[0], "*", "bin", "nvdisasm")) + [""])[0])' 2>/dev/null || true)}
LOOPS="python3 bench/gpu_loops.py"
# the factoring kernels of today, and the eight of the kernel files before them
KERNELS="korvix_tf korvix_tf_gs korvix_cl_63 korvix_cl_71 korvix_cl_barrett72 korvix_cl_barrett79 korvix_cl_barrett92 korvix_cl_barrett79_ns barrett15_60 barrett15_75"

# compile file tag target vector_size options...: leaves $dir/tag.{ptx,cubin,s}
compile() {
  local file=$1 tag=$2 target=$3 v=$4
  shift 4
  local triple lib cpu=()
  case $target in
    nvptx) triple=nvptx64-nvidia-nvcl lib=/usr/lib/clc/nvptx64--nvidiacl.bc ;;
    amdgcn) triple=amdgcn-amd-amdhsa lib=/usr/lib/clc/amdgcn--amdhsa.bc cpu=(-mcpu=gfx1030 -nogpulib) ;;
  esac
  clang-14 -target "$triple" "${cpu[@]}" -x cl -cl-std=CL1.2 -O3 -include clc/clc.h -Dcl_clang_storage_class_specifiers \
    -DVECTOR_SIZE="$v" -DBARRETT_VECTOR_SIZE="$v" "$@" -emit-llvm -c "$file" -o "$dir/$tag.bc"
  llvm-link-14 --only-needed "$dir/$tag.bc" "$lib" -o "$dir/$tag.l.bc" 2> /dev/null
  opt-14 -O3 "$dir/$tag.l.bc" -o "$dir/$tag.o.bc"
  if [ "$target" = nvptx ]; then
    llc-14 -mcpu=sm_86 "$dir/$tag.o.bc" -o "$dir/$tag.ptx"
    if [ -x "$PTXAS" ]; then
      "$PTXAS" -v --gpu-name sm_86 "$dir/$tag.ptx" -o "$dir/$tag.cubin" > "$dir/$tag.ptxas" 2>&1
    fi
  else
    llc-14 -mtriple=amdgcn-amd-amdhsa -mcpu=gfx1030 "$dir/$tag.o.bc" -o "$dir/$tag.s"
  fi
}

# registers tag target: the largest figures over the trial-factoring kernels
registers() {
  local tag=$1 target=$2
  if [ "$target" = nvptx ]; then
    [ -f "$dir/$tag.ptxas" ] || return 0
    awk -v kernels="$KERNELS" '
      BEGIN { n = split(kernels, ks, " "); for (i = 1; i <= n; i++) want[ks[i]] = 1 }
      /Compiling entry function/ { k = $7; gsub(/\047/, "", k) }
      /bytes spill stores/ { spill += $5 }
      /Used [0-9]+ registers/ && (k in want) {
        for (i = 1; i <= NF; i++) {
          if ($i == "Used" && $(i + 1) > regs) regs = $(i + 1)
          if ($i == "cumulative" && $(i - 2) > stack) stack = $(i - 2)
        }
      }
      END { printf "registers=%d stack=%d spill_stores=%d\n", regs, stack, spill }' "$dir/$tag.ptxas"
  else
    awk -v kernels="$KERNELS" '
      BEGIN { n = split(kernels, ks, " "); for (i = 1; i <= n; i++) want[ks[i]] = 1 }
      /^[A-Za-z_0-9]+:/ { k = $0; sub(/:.*/, "", k) }
      /; NumVgprs:/ && (k in want) && $3 > v { v = $3 }
      /; ScratchSize:/ && (k in want) && $3 > s { s = $3 }
      END { printf "vgprs=%d scratch=%d\n", v, s }' "$dir/$tag.s"
  fi
}

# The mix of exponent-loop steps the figures average over: 27 squarings, 12 of
# them with the doubling (p about 10^8, after the top five bits).
MIX_STEPS=27 MIX_DOUBLINGS=12

echo "# loop: instructions per exponent-loop step of korvix_tf at VectorSize 1"
echo "#   (exp96: three limbs, exp64: 64-bit lanes, exp64lazy: 64-bit lanes for f < 2^60; min = squaring only,"
echo "#   max = with the doubling where it is branched over (both paths of the body are walked on every target);"
echo "#   weighted: AMD's quarter-rate 32-bit multiplies count four times; valu: the same for AMD's vector"
echo "#   instructions only (the scalar unit runs the loop control and the branches beside them);"
echo "#   mix = the average over $MIX_STEPS steps with $MIX_DOUBLINGS doublings, on AMD of the valu figures"
echo "#   (mix_all: of the weighted ones, scalar instructions included)); a step runs from the loop's"
echo "#   exit test back to it, over every path the compiler laid out"
echo "# regs: the most registers (NVIDIA) or VGPRs (AMD) of a trial-factoring kernel, its stack (NVIDIA) or"
echo "#   scratch bytes (AMD), and the bytes of spill stores in the build (NVIDIA)"
summary=$dir/summary
: > "$summary"
# mix line: the loop line with the average over the mix appended; the after
# builds of a target's own shape feed the summary
mix() {
  local which=$1 shape=$2 target=$3
  awk -v steps=$MIX_STEPS -v dbl=$MIX_DOUBLINGS -v which="$which" -v shape="$shape" -v target="$target" \
    -v summary="$summary" -v sass="$4" '
    $1 == "loop" && $2 != "setup" {
      for (i = 3; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      lo = (target == "gfx1030") ? f["valu_min"] : f["min"]
      hi = (target == "gfx1030") ? f["valu_max"] : f["max"]
      m = ((steps - dbl) * lo + dbl * hi) / steps
      if (target == "gfx1030")
        printf "%s mix=%.1f mix_all=%.1f\n", $0, m, ((steps - dbl) * f["weighted_min"] + dbl * f["weighted_max"]) / steps
      else
        printf "%s mix=%.1f\n", $0, m
      own = (target == "sm_86" && shape == "nvidia") || (target == "gfx1030" && shape == "amd")
      if (which == "after" && own && $2 !~ /-wide$/) {
        fam = ($2 == "exp96") ? "three-limb" : ($2 == "exp64lazy") ? "64-bit-below-2^60" : "64-bit"
        unit = (target == "gfx1030") ? "VALU-cycles" : (sass ? "SASS" : "PTX")
        printf "static %s %s %.1f %s\n", target, fam, m, unit >> summary
      }
      next
    }
    { print }'
}

# The cost of one candidate (bench/gpu_loops.py candidate): the kernel's path
# from entry to exit for one family, the exponent loop per step as the
# exponent runs, the set-up (loading k, forming f, the inverse, the
# reciprocal, the shift steps, the final value and the compare) once. The
# exponent and the bit length of f per family:
CAND_EXP=130000001
CAND_FAMILIES="exp96:75:three-limb exp64:64:64-bit exp64lazy:60:64-bit-below-2^60"
echo "# candidate: one candidate's path for p = $CAND_EXP (three limbs f of 75 bits, 64-bit 64, below 2^60 60 bits):"
echo "#   steps of the exponent loop (doublings: those with the doubling), trips of the set-up's shift loop;"
echo "#   total = loop + setup, setup includes the shift steps (shift); valu_ the AMD figures of vector cycles"

# per_candidate fmt file kernel which shape target unit: the candidate lines of
# one build; the after builds of a target's own shape feed the summary
per_candidate() {
  local fmt=$1 file=$2 kernel=$3 which=$4 shape=$5 target=$6 unit=$7 fam
  # the rules of the count (steps, shift steps) are today's kernel's
  [ "$which" = after ] || return 0
  for fam in $CAND_FAMILIES; do
    IFS=: read -r loop fbits name <<< "$fam"
    line=$($LOOPS candidate "$fmt" "$file" "$kernel" $CAND_EXP "$loop" "$fbits")
    echo "candidate $target $which $shape $name ${line#candidate }"
    own=0
    { [ "$target" = sm_86 ] && [ "$shape" = nvidia ]; } || { [ "$target" = gfx1030 ] && [ "$shape" = amd ]; } && own=1
    if [ "$which" = after ] && [ $own = 1 ]; then
      key=total
      [ "$target" = gfx1030 ] && key=valu_total
      fig=$(tr ' ' '\n' <<< "$line" | awk -F= -v k=$key '$1 == k { print $2 }')
      [ -n "$fig" ] && echo "static-candidate $target $name $fig $unit" >> "$summary"
    fi
  done
}

# The device sieve's cost per surviving candidate (bench/gpu_loops.py sieve) at
# the default GPUSievePrimes and GPUSieveSize, on a graphics card's shape of
# the sieve (work-groups of 256 items, segments of 32 KiB of bits)
SIEVE_PRIMES=10000 SIEVE_SEG_BITS=262144 SIEVE_GROUP=256 SIEVE_LAUNCH=$((32 << 20))
per_sieve() {
  local fmt=$1 file=$2 target=$3 unit=$4 line key fig
  line=$($LOOPS sieve "$fmt" "$file" $SIEVE_PRIMES $SIEVE_SEG_BITS $SIEVE_GROUP $SIEVE_LAUNCH)
  echo "$target ${line}"
  key=total
  [ "$target" = gfx1030 ] && key=valu_total
  fig=$(tr ' ' '\n' <<< "$line" | awk -F= -v k=$key '$1 == k { print $2 }')
  [ -n "$fig" ] && printf 'static-candidate %s sieve %.1f %s\n' "$target" "$fig" "$unit" >> "$summary"
}

for target in nvptx amdgcn; do
  for variant in before:gpu after:cpu after:gpu after:nvidia after:amd; do
    which=${variant%%:*} shape=${variant##*:}
    file=$after
    opts=()
    if [ "$which" = before ]; then
      file=$before
      grep -q "static inline" "$file" || opts+=("-Dinline=static inline")
    fi
    [ "$shape" != cpu ] && opts+=(-DGPU_SHAPE -Xclang -cl-ext=-cl_khr_fp64)
    [ "$shape" = nvidia ] && opts+=(-DNVIDIA_SHAPE)
    [ "$shape" = amd ] && opts+=(-DAMD_SHAPE)
    for v in 1 2 4 8 16; do
      compile "$file" "$target-$which-$shape-$v" "$target" "$v" "${opts[@]}" &
    done
    wait
    for v in 1 2 4 8 16; do
      tag=$target-$which-$shape-$v
      if [ "$v" = 1 ]; then
        kernel=korvix_tf
        grep -q "korvix_tf(" "$file" || kernel=korvix_cl_barrett92
        if [ "$target" = nvptx ] && [ -n "$NVDISASM" ] && [ -f "$dir/$tag.cubin" ]; then
          "$NVDISASM" "$dir/$tag.cubin" > "$dir/$tag.sass"
          $LOOPS sass "$dir/$tag.sass" $kernel | mix "$which" "$shape" sm_86 1 | sed "s/^/loop sm_86-sass $which $shape /"
          per_candidate sass "$dir/$tag.sass" $kernel "$which" "$shape" sm_86 SASS
          [ "$which $shape" = "after nvidia" ] && per_sieve sass "$dir/$tag.sass" sm_86 SASS
        elif [ "$target" = nvptx ]; then
          fn=$kernel
          grep -q "k_run(" "$dir/$tag.ptx" && fn=k_run
          $LOOPS ptx "$dir/$tag.ptx" $fn | mix "$which" "$shape" sm_86 "" | sed "s/^/loop sm_86-ptx $which $shape /"
          per_candidate ptx "$dir/$tag.ptx" $fn "$which" "$shape" sm_86 PTX
        else
          $LOOPS amdgcn "$dir/$tag.s" $kernel | mix "$which" "$shape" gfx1030 "" | sed "s/^/loop gfx1030 $which $shape /"
          per_candidate amdgcn "$dir/$tag.s" $kernel "$which" "$shape" gfx1030 VALU-cycles
          [ "$which $shape" = "after amd" ] && per_sieve amdgcn "$dir/$tag.s" gfx1030 VALU-cycles
        fi
      fi
      echo "regs $target $which $shape V=$v $(registers "$tag" "$target")"
    done
  done
done
sort "$summary"
