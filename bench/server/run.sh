#!/usr/bin/env bash
# Server benchmark: (a) the engine in-process, (b) quon_indexer_server through the index client,
# (c) SQLite FTS5, on the large dictionary corpus and the 200 shared queries, in one run.
# Environment: BENCH_DOCS (default: the whole corpus, ~244k; e.g. 20000 for a quick run),
#   BENCH_ROUNDS (query rounds, 5), BENCH_DURABLE (durable adds per configuration, 400),
#   BENCH_BATCH (documents per doc.add_batch, 1000), BUILD_DIR (build), BENCH_CORPUS (where the
#   generated corpus is kept; it is never committed), BENCH_KEEP=1 (keep the work directory).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
shared=${QUON_SHARED_DIR:-$root/../shared}
corpus=${BENCH_CORPUS:-$build/bench-corpus/corpus.jsonl}
queries=$shared/corpus/queries.txt

scripts/install-deps.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(quon_bench_server)
if cmake --build "$build" --target help | grep -q '^quon_indexer_server:'; then
  targets+=(quon_indexer_server)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

if [[ ! -s "$corpus" ]]; then
  command -v python3 >/dev/null || { echo "building the corpus needs python3 (apt-get install python3)" >&2; exit 1; }
  mkdir -p "$(dirname "$corpus")"
  python3 bench/server/make_corpus.py "$corpus.tmp"
  mv "$corpus.tmp" "$corpus"
fi
[[ -r "$queries" ]] || { echo "missing $queries (set QUON_SHARED_DIR)" >&2; exit 1; }

# The work directory stays on the build's disk: durable adds must pay for a real fsync.
work=$build/bench-server-work
exec "$build/bin/quon_bench_server" "$corpus" "$queries" "$work" "$build/bin/quon_indexer_server"
