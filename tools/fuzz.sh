#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan, UBSan, libFuzzer) in build-fuzz and
# runs each one briefly. Exits non-zero when any target crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source tools/install_missing.sh
install_missing clang libclang-rt-14-dev

targets=(work_file add_file checkpoint settings)
runs=${FUZZ_RUNS:-200000}
seconds=${FUZZ_SECONDS:-15}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVIX_FUZZ=ON -DKORVIX_TESTS=OFF -DKORVIX_BENCH=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# Absolute paths: the targets change into a temporary folder. New inputs go to
# build-fuzz/corpus; tests/fuzz/corpus holds the committed, minimised corpus of
# the long runs (README, Reliability), read as a starting point.
mkdir -p build-fuzz/artifacts
failed=()
for t in "${targets[@]}"; do
  corpus=$root/build-fuzz/corpus/$t
  mkdir -p "$corpus" "$root/tests/fuzz/corpus/$t"
  echo "fuzzing $t (${seconds}s or $runs runs)"
  if ! ./build-fuzz/tests/fuzz/fuzz_$t -runs="$runs" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 \
      -artifact_prefix="$root/build-fuzz/artifacts/$t-" "$corpus" "$root/tests/fuzz/corpus/$t" "$root/tests/fuzz/seeds/$t" \
      2> build-fuzz/fuzz_$t.log; then
    tail -n 40 build-fuzz/fuzz_$t.log
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that crashed: ${failed[*]} (inputs in build-fuzz/artifacts/)"
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
