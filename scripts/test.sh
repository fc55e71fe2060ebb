#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Environment: BUILD_DIR (default build), QUON_SANITIZE=ON for the ASan+UBSan build, QUON_BENCH=OFF
# to leave the benchmarks out (no test needs them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUON_SANITIZE="${QUON_SANITIZE:-OFF}" \
  -DQUON_BUILD_BENCH="${QUON_BENCH:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
