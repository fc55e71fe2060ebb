#!/usr/bin/env bash
# The write-ahead log's synced append next to a plain write + fdatasync loop, in one run, on the
# disk of the build directory (a log lives beside its database).
# Usage: bench/wal/run.sh   Env: BUILD_DIR (default build), ROUNDS (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  cmake "$build" >/dev/null
fi
cmake --build "$build" --target quon_bench_wal >/dev/null
work=$(mktemp -d "$build/qwal.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bin/quon_bench_wal" "$work" "${ROUNDS:-5}"
