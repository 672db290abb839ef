#!/usr/bin/env bash
# Builds korvix and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/fuzz.sh
# Host code with AddressSanitizer and UndefinedBehaviorSanitizer: unit and CLI tests.
bash tools/sanitize.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 1800
