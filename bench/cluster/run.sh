#!/usr/bin/env bash
# Cluster benchmark: one quon_indexer_server against a demo cluster (scripts/cluster-demo.sh: shard
# nodes with a replica each and a router) on the same documents, in one run; see README.md.
# Environment: BENCH_NODES (4), BENCH_COPIES (copies of the dictionary corpus, ids made unique: 4),
#   BENCH_DOCS (documents taken from the corpus per copy; default all, ~244k), BENCH_ROUNDS (query
#   rounds, the first a warm-up that also compares the results: 3), BUILD_DIR (build),
#   BENCH_JOBS (build jobs, 5), BENCH_CORPUS (where the generated corpus is kept), BENCH_KEEP=1
#   (keep the work directory).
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
cmake --build "$build" -j "${BENCH_JOBS:-5}" --target quon_indexer_server quon_indexer_ctl quon_indexer quon_proc \
  >/dev/null
bench_make_corpus "$root" "$corpus"
[[ -r "$queries" ]] || { echo "missing $queries (set QUON_SHARED_DIR)" >&2; exit 1; }

# On the build's disk: the writes pay for real fsyncs.
work=$(readlink -f "$build")/bench-cluster-work
rm -rf "$work"
mkdir -p "$work"
[[ ${BENCH_KEEP:-0} == 1 ]] || trap 'rm -rf "$work"' EXIT
echo "$(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
BUILD_DIR=$build python3 bench/cluster/bench_cluster.py "$corpus" "$queries" "$work"
echo "$(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
