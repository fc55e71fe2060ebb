#!/usr/bin/env bash
# Relevance benchmark: quon_indexer_server (default schema, the query text as "match"), SQLite FTS5
# and raw Xapian on the Cranfield collection (nDCG@10, P@10, MAP@100) and on the dictionary
# corpus's headword tasks (first hit, a typo'd headword in the top 10, 60% of it typed in the top
# 10), query p50/p99 of each, in one run; ratio lines of ours over the better peer.
# Environment: BENCH_DOCS (dictionary documents, default all ~244k; e.g. 20000 for a quick run),
#   BENCH_HEADWORDS (500), BENCH_SEED (22: which headwords, which letters swapped),
#   BENCH_VARIANTS=1 (also the ranking variants of README.md's "What moves the ranking"),
#   BENCH_SCHEMA (a schema file for our databases instead of the default one), BENCH_SYSTEMS
#   ("ours fts5 xapian"), BUILD_DIR (build), BENCH_JOBS (build jobs, 5), BENCH_CORPUS (where the
#   generated corpus is kept; it is never committed), BENCH_PYTHON (/usr/bin/python3: Debian's,
#   which has python3-xapian), BENCH_KEEP=1 (keep the work directory).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
source bench/common/bench.sh
shared=$(bench_shared_dir "$root")
corpus=${BENCH_CORPUS:-$build/bench-corpus/corpus.jsonl}
python=${BENCH_PYTHON:-/usr/bin/python3}

scripts/install-deps.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-5}" --target quon_indexer_server quon_indexer_ctl >/dev/null

bench_make_corpus "$root" "$corpus"
[[ -r $shared/relevance/cranfield/cran.all.1400 ]] || { echo "missing $shared/relevance (set QUON_SHARED_DIR)" >&2; exit 1; }

echo "$(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
work=$build/bench-relevance-work
rm -rf "$work"
"$python" bench/relevance/relevance.py "$shared" "$corpus" "$work" "$build/bin/quon_indexer_server" \
  "$build/bin/quon_indexer_ctl"
[[ ${BENCH_KEEP:-0} == 1 ]] || rm -rf "$work"
echo "$(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
