#!/usr/bin/env bash
# Clang's thread-safety analysis over the search engine (the contract in
# libs/search_engine/src/concurrency.hpp): a compile of the library alone, warnings as errors.
# Skipped when clang++ is missing. BUILD_DIR (build-tsa), JOBS (6), TSA_TIMEOUT (seconds, 300).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null; then
  echo "thread-safety: clang++ not found, skipped" >&2
  exit 0
fi
build=${BUILD_DIR:-build-tsa}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUON_WERROR=ON \
  -DQUON_SANITIZE=OFF -DQUON_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety" >/dev/null
timeout "${TSA_TIMEOUT:-300}" cmake --build "$build" -j "${JOBS:-6}" --target quon_search_engine
