#!/usr/bin/env bash
# Builds the host code with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs the unit and CLI tests there. Left out: the long tests,
# the device tests, and the CLI tests that repeat the self-test over every
# vector size and kernel family: the kernels run inside the OpenCL driver,
# which is not built with the sanitizers, and the host code those tests pass
# through is the same the other CLI tests run. Exits non-zero on any failure
# or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build-asan}

# -O1 and line tables only: a quicker build that still names file and line in a report.
flags="-O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DKORVIX_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs" --target korvix_host_tests

# Leak detection stays on for korvix's own code; leaks inside the OpenCL driver
# (PoCL leaves a few small objects behind on some machines) are suppressed by
# library name. A report stops the test that caused it.
export ASAN_OPTIONS="halt_on_error=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$(pwd)/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest -L 'unit|cli' -LE long -E 'VectorSizeAndSmallExp/|BrokenKernel|SievePrimesIsRestoredAfterTheSimpleTest' \
  --output-on-failure -j "${CTEST_JOBS:-$jobs}" --timeout 1800
