#!/usr/bin/env bash
# Compiles the assembled kernel file for two GPU targets, the way clang-based
# GPU drivers do, for every build option combination in every arithmetic
# shape (cpu, gpu, nvidia, amd):
#   - nvptx64-nvidia-nvcl: clang-14, linked with libclc, llc to PTX (sm_86),
#     then assembled by ptxas when the CUDA toolkit is installed;
#   - amdgcn-amd-amdhsa (gfx1030): clang-14, linked with libclc, llc to an
#     object, ld.lld to a code object.
# Fails on any compile error or warning, on any undefined symbol, when a GPU
# shape (gpu, nvidia, amd) contains a double-precision instruction or needs
# cl_khr_fp64 (it is compiled with the extension switched off), and when a
# GPU shape spills registers at VectorSize 1 or 2 (ptxas's spill stores,
# llc's scratch size).
#
#   tools/gpu_kernels.sh [kernel file, default build/kernels/korvix_Kernels.cl]
#
# The options of each combination come from the program's own composition
# (build/bench/kernel_options, or $KERNEL_OPTIONS).
#
# GPU_KERNELS_JOBS sets the number of parallel compiles (default: all cores).
# The 160 builds take about 9 CPU-minutes: two and a half minutes on 15
# cores of a loaded shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."

PTXAS=${PTXAS:-/usr/local/cuda/bin/ptxas}
CLC=/usr/lib/clc
KERNEL_OPTIONS=$(realpath "${KERNEL_OPTIONS:-build/bench/kernel_options}")
export KERNEL_OPTIONS

# One combination: target vector_size sieve(0/1) small_exp(0/1) shape(cpu/gpu/nvidia/amd) file workdir.
compile_one() {
  local target=$1 v=$2 sieve=$3 small=$4 shape=$5 file=$6 dir=$7
  local tag="$target V=$v sieve=$sieve small_exp=$small shape=$shape"
  local base="$dir/$target-$v-$sieve-$small-$shape"
  local variant=(--vector "$v")
  [ "$sieve" = 1 ] && variant+=(--gpu-sieve)
  [ "$small" = 1 ] && variant+=(--small-exp)
  variant+=(--shape "$shape")
  local opts gpu=0
  [ "$shape" != cpu ] && gpu=1
  read -r -a opts <<< "$("$KERNEL_OPTIONS" "${variant[@]}")"
  # the GPU shapes must build on devices without double precision
  [ "$gpu" = 1 ] && opts+=(-Xclang -cl-ext=-cl_khr_fp64)
  local triple lib
  case $target in
    nvptx) triple=nvptx64-nvidia-nvcl lib=$CLC/nvptx64--nvidiacl.bc ;;
    amdgcn) triple=amdgcn-amd-amdhsa lib=$CLC/amdgcn--amdhsa.bc ;;
  esac
  local cpu=()
  [ "$target" = amdgcn ] && cpu=(-mcpu=gfx1030 -nogpulib)
  {
    clang-14 -target "$triple" "${cpu[@]}" -x cl -cl-std=CL1.2 -O3 -Werror -include clc/clc.h \
      -Dcl_clang_storage_class_specifiers "${opts[@]}" -emit-llvm -c "$file" -o "$base.bc" &&
      # libclc's modules name their triples slightly differently; that warning says nothing
      llvm-link-14 --only-needed "$base.bc" "$lib" -o "$base.linked.bc" 2> >(grep -v "different target triples" >&2) &&
      opt-14 -O3 "$base.linked.bc" -o "$base.opt.bc"
  } > "$base.log" 2>&1 || {
    echo "FAIL $tag: compile"
    cat "$base.log"
    return 1
  }
  # after linking libclc nothing may stay undefined (a helper the compiler kept out of line)
  local undefined
  undefined=$(llvm-nm-14 --undefined-only "$base.opt.bc")
  if [ -n "$undefined" ]; then
    echo "FAIL $tag: undefined symbols"
    echo "$undefined"
    return 1
  fi
  if [ "$target" = nvptx ]; then
    llc-14 -mcpu=sm_86 "$base.opt.bc" -o "$base.ptx" > "$base.log" 2>&1 || {
      echo "FAIL $tag: llc"
      cat "$base.log"
      return 1
    }
    # a function declared and never defined
    if grep -n "\.extern \.func" "$base.ptx"; then
      echo "FAIL $tag: undefined functions in the PTX"
      return 1
    fi
    if [ "$gpu" = 1 ] && grep -nE "\.f64\b" "$base.ptx" | head -5 | grep .; then
      echo "FAIL $tag: double precision in the GPU shape"
      return 1
    fi
    if [ -x "$PTXAS" ]; then
      "$PTXAS" -v --gpu-name sm_86 "$base.ptx" -o "$base.cubin" > "$base.log" 2>&1 || {
        echo "FAIL $tag: ptxas"
        cat "$base.log"
        return 1
      }
      if [ "$gpu" = 1 ] && [ "$v" -le 2 ] && grep -E "[1-9][0-9]* bytes spill (stores|loads)" "$base.log" | head -3 | grep .; then
        echo "FAIL $tag: register spills"
        return 1
      fi
    fi
  else
    llc-14 -mtriple=amdgcn-amd-amdhsa -mcpu=gfx1030 "$base.opt.bc" -o "$base.s" > "$base.log" 2>&1 &&
      llc-14 -mtriple=amdgcn-amd-amdhsa -mcpu=gfx1030 -filetype=obj "$base.opt.bc" -o "$base.o" >> "$base.log" 2>&1 || {
      echo "FAIL $tag: llc"
      cat "$base.log"
      return 1
    }
    undefined=$(llvm-nm-14 --undefined-only "$base.o")
    if [ -n "$undefined" ]; then
      echo "FAIL $tag: undefined symbols"
      echo "$undefined"
      return 1
    fi
    ld.lld-14 -shared --no-undefined "$base.o" -o "$base.co" > "$base.log" 2>&1 || {
      echo "FAIL $tag: ld.lld"
      cat "$base.log"
      return 1
    }
    if [ "$gpu" = 1 ] && grep -nE "^\s+v_\S*f64" "$base.s" | head -5 | grep .; then
      echo "FAIL $tag: double precision in the GPU shape"
      return 1
    fi
    if [ "$gpu" = 1 ] && [ "$v" -le 2 ] && grep -nE "; ScratchSize: [1-9]" "$base.s" | head -3 | grep .; then
      echo "FAIL $tag: register spills (scratch memory)"
      return 1
    fi
  fi
  echo "ok   $tag"
}

if [ "${1:-}" = --one ]; then
  shift
  compile_one "$@"
  exit
fi

source tools/install_missing.sh
install_missing clang-14 llvm-14 lld-14 libclc-14

file=$(realpath "${1:-build/kernels/korvix_Kernels.cl}")
[ -f "$file" ] || {
  echo "no kernel file $file (build first)"
  exit 1
}
[ -x "$KERNEL_OPTIONS" ] || {
  echo "no $KERNEL_OPTIONS (build first)"
  exit 1
}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
[ -x "$PTXAS" ] || echo "note: $PTXAS not found, PTX is checked without assembling it"

start=$(date +%s)
for target in nvptx amdgcn; do
  for v in 16 8 4 2 1; do
    for sieve in 0 1; do
      for small in 0 1; do
        for shape in cpu gpu nvidia amd; do
          echo "$target $v $sieve $small $shape"
        done
      done
    done
  done
done | xargs -P "${GPU_KERNELS_JOBS:-$(nproc)}" -L 1 bash -c 'bash "$0" --one "$@" "'"$file"'" "'"$dir"'" > "'"$dir"'/$1-$2-$3-$4-$5.result" 2>&1 || true' "$0"

failed=0
total=0
for r in "$dir"/*.result; do
  total=$((total + 1))
  if ! head -1 "$r" | grep -q "^ok"; then
    failed=$((failed + 1))
    cat "$r"
  fi
done
echo "GPU kernel builds: $((total - failed)) of $total passed in $(($(date +%s) - start)) s"
[ "$failed" -eq 0 ] && [ "$total" -eq 160 ]
