#!/usr/bin/env bash
# Bulk import: quon_indexer_ctl import against doc.add_batch from a tight client, on the Jargon
# corpus and (when its Debian packages are installed, or BENCH_LARGE=1 installs them) the first
# BENCH_LARGE_DOCS (50000) documents of the large dictionary corpus. Prints rates and ratios.
# Environment: BENCH_ROUNDS (3), BENCH_BATCH (1000), BUILD_DIR (build), BENCH_LARGE (auto: 1 if
#   the packages are there, 0 to skip), BENCH_LARGE_DOCS (50000; 0 = all ~244k).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
source bench/common/bench.sh
large=${BENCH_LARGE:-auto}
if [[ "$large" == 1 ]]; then scripts/install-deps.sh --bench; fi
if [[ "$large" == auto ]]; then
  if [[ -r /usr/share/dictd/gcide.index && -d /usr/share/wordnet ]] && command -v python3 >/dev/null; then
    large=1
  else
    large=0
  fi
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target quon_bench_ctl quon_indexer_server quon_indexer_ctl >/dev/null

run() {
  "$build/bin/quon_bench_ctl" "$build/bin/quon_indexer_server" "$build/bin/quon_indexer_ctl" "$1" \
    "$build/bench-ctl-work"
}
run apps/quon_indexer_ctl/test/data/jargon.jsonl

if [[ "$large" == 1 ]]; then
  corpus=${BENCH_CORPUS:-$build/bench-corpus/corpus.jsonl}
  bench_make_corpus "$root" "$corpus"
  docs=${BENCH_LARGE_DOCS:-50000}
  if [[ "$docs" != 0 ]]; then
    head -n "$docs" "$corpus" >"$build/bench-corpus/large-$docs.jsonl"
    corpus=$build/bench-corpus/large-$docs.jsonl
  fi
  run "$corpus"
fi
rm -rf "$build/bench-ctl-work"
