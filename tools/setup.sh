#!/usr/bin/env bash
# Installs what korvix needs on Debian 12 (when missing) and builds it in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/install_missing.sh
install_missing cmake g++ make libgtest-dev libgmp-dev pocl-opencl-icd ocl-icd-opencl-dev opencl-headers clinfo
# the NVIDIA compile and interpreter of the carry-chain check (tests/ptx)
install_missing clang-14 llvm-14 libclc-14 python3

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
