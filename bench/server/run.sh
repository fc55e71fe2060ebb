#!/usr/bin/env bash
# Server benchmark: (a) the engine in-process, (b) quon_indexer_server through the index client and
# through quon_indexer_ctl, (c) SQLite FTS5, on the large dictionary corpus and the 200 shared
# queries, in one run.
# Environment: BENCH_DOCS (default: the whole corpus, ~244k; e.g. 20000 for a quick run),
#   BENCH_ROUNDS (query rounds, 5), BENCH_DURABLE_MS (ms of durable adds per configuration and round, 2000),
#   BENCH_BATCH (documents per doc.add_batch, 1000), BENCH_SHARDS (shard counts of the ctl
#   imports, "1 2 4 8"), BENCH_IMPORT / BENCH_LOAD / BENCH_COMPACT / BENCH_CRASH / BENCH_SNAPSHOT (=0
#   skips the ctl imports / queries during an import / db.compact / restart after kill -9 /
#   db.snapshot during an import and db.restore), LUCENE_BULK and
#   SPHINX_BULK (the anchors' bulk docs/s, for ratio lines), BUILD_DIR (build), BENCH_JOBS (build
#   jobs, 5), BENCH_CORPUS (where the generated corpus is kept; it is never committed),
#   BENCH_RESULTS (figures for anchors.sh; $BUILD_DIR/bench-server-results.txt), BENCH_KEEP=1
#   (keep the work directory), BENCH_MIXED (=0 skips searches during small writes).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
source bench/common/bench.sh
shared=$(bench_shared_dir "$root")
corpus=${BENCH_CORPUS:-$build/bench-corpus/corpus.jsonl}
queries=$shared/corpus/queries.txt

scripts/install-deps.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(quon_bench_server)
known=$(cmake --build "$build" --target help)
for t in quon_indexer_server quon_indexer_ctl; do
  if grep -q "^$t:" <<<"$known"; then targets+=("$t"); fi
done
cmake --build "$build" -j "${BENCH_JOBS:-5}" --target "${targets[@]}" >/dev/null

bench_make_corpus "$root" "$corpus"
[[ -r "$queries" ]] || { echo "missing $queries (set QUON_SHARED_DIR)" >&2; exit 1; }

echo "$(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# The work directory stays on the build's disk: durable adds must pay for a real fsync.
work=$build/bench-server-work
export BENCH_RESULTS=${BENCH_RESULTS:-$build/bench-server-results.txt}
"$build/bin/quon_bench_server" "$corpus" "$queries" "$work" "$build/bin/quon_indexer_server" \
  "$build/bin/quon_indexer_ctl"
echo "$(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
