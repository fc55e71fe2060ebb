#!/usr/bin/env bash
# Index size benchmark: the large dictionary corpus indexed by the engine in-process, each Xapian
# table's size as written and after compaction at several block sizes (every compacted copy must
# answer the 200 shared queries, and a few phrase queries, exactly as the fresh index did), and
# the ratio to SQLite FTS5 with the text stored, built from the same documents in the same run.
# Environment: BENCH_DOCS (default: the whole corpus, ~244k; e.g. 20000 for a quick run),
#   BENCH_BATCH (documents per doc_add_batch, 1000), BUILD_DIR (build), BENCH_CORPUS (where the
#   generated corpus is kept; never committed), BENCH_RESULTS (file for every reply, to compare
#   two builds with cmp), BENCH_KEEP=1 (keep the work directory).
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
cmake --build "$build" -j "$(( $(nproc) < 5 ? $(nproc) : 5 ))" --target quon_bench_size >/dev/null

bench_make_corpus "$root" "$corpus"
[[ -r "$queries" ]] || { echo "missing $queries (set QUON_SHARED_DIR)" >&2; exit 1; }

exec "$build/bin/quon_bench_size" "$corpus" "$queries" "$build/bench-size-work"
