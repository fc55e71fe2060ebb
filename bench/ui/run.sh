#!/usr/bin/env bash
# Admin UI benchmark: an API search against the same search straight to the server, the page's
# first render in headless chromium, search as you type on the large corpus, the size of the page's
# files, and an import through the page against doc.add_batch straight to the server. Prints ratios
# and differences measured in one run.
# Environment: BUILD_DIR (build), QUON_SHARED_DIR (../shared), BENCH_ROUNDS (query rounds, 5),
# BENCH_CORPUS (the large corpus' file), BENCH_TYPED (queries typed letter by letter, 60).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
source bench/common/bench.sh
scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target quon_indexer_ui quon_indexer_server >/dev/null
# The typing figure is taken on the large dictionary corpus (generated once, never committed).
corpus=${BENCH_CORPUS:-$build/bench-corpus/corpus.jsonl}
bench_make_corpus "$root" "$corpus"
QUON_BIN_DIR=$root/$build/bin QUON_SHARED_DIR=$(bench_shared_dir "$root") BENCH_UI_CORPUS=$corpus \
  exec node bench/ui/bench.mjs
