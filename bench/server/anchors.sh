#!/usr/bin/env bash
# The peer engines on bench/server's workload, right after bench/server/run.sh: Lucene++ and Sphinx
# (../shared/anchors) on the same corpus, queries and sample, then ratio lines of the server's
# figures from that run (BENCH_RESULTS) to theirs.
# Environment: as run.sh (BENCH_DOCS, BENCH_BATCH, BENCH_ROUNDS, BENCH_DURABLE_MS, BUILD_DIR,
#   BENCH_CORPUS, BENCH_RESULTS, QUON_SHARED_DIR) and the anchors' own knobs (their README);
#   ANCHORS="lucenepp sphinx" (which to run), ANCHORS_CRASH=1 (also Sphinx's kill -9 check).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
source bench/common/bench.sh
shared=$(bench_shared_dir "$root")
corpus=${BENCH_CORPUS:-$build/bench-corpus/corpus.jsonl}
queries=$shared/corpus/queries.txt
results=${BENCH_RESULTS:-$build/bench-server-results.txt}
work=$build/anchor-work
[[ -s $corpus ]] || { echo "no corpus at $corpus: run bench/server/run.sh first" >&2; exit 1; }
[[ -r $queries ]] || { echo "missing $queries (set QUON_SHARED_DIR)" >&2; exit 1; }
scripts/install-deps.sh --anchors

lucene=
sphinx=
lucene_durable=
lucene_p99=
sphinx_p99=
for anchor in ${ANCHORS:-lucenepp sphinx}; do
  echo "== $anchor, $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  log=$(mktemp)
  "$shared/anchors/$anchor/run.sh" "$corpus" "$queries" "$work" | tee "$log"
  case $anchor in
    lucenepp)
      lucene=$(sed -n 's/^bulk indexing .* \([0-9][0-9]*\) docs\/s.*/\1/p' "$log" | head -1)
      lucene_durable=$(sed -n 's/^single-document adds.*: \([0-9][0-9]*\) docs\/s.*/\1/p' "$log" | head -1)
      lucene_p99=$(sed -n 's/^query top 10 .*p99 \([0-9][0-9]*\) us.*/\1/p' "$log" | head -1)
      ;;
    sphinx)
      sphinx=$(sed -n 's/^bulk: .* \([0-9][0-9]*\) docs\/s.*/\1/p' "$log" | head -1)
      sphinx_p99=$(sed -n 's/^query top 10 \[bm25\], persistent.*p99 \([0-9][0-9]*\) us.*/\1/p' "$log" | head -1)
      ;;
  esac
  rm -f "$log"
  if [[ $anchor == sphinx && -n ${ANCHORS_CRASH:-} ]]; then
    "$shared/anchors/sphinx/crash.sh" "$corpus" "$work"
  fi
done
echo "== $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"

get() { [[ -r $results ]] && sed -n "s/^$1=//p" "$results" | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
echo
echo "anchors: Lucene++ bulk ${lucene:-?} docs/s, Sphinx bulk ${sphinx:-?} docs/s"
if [[ ! -r $results ]]; then
  echo "no $results: run bench/server/run.sh first for the ratio lines"
  exit 0
fi
[[ $(get docs) == "${BENCH_DOCS:-$(get docs)}" ]] || echo "note: $results is from a run of $(get docs) documents"
best=$(get import_best_shards)
for n in 1 2 4 8; do
  v=$(get "import_$n")
  [[ -n $v ]] || continue
  line="ctl import $n shard(s) $v docs/s"
  [[ -n $lucene ]] && line+=" / Lucene++ bulk: $(ratio "$v" "$lucene")"
  [[ -n $sphinx ]] && line+=", / Sphinx bulk: $(ratio "$v" "$sphinx")"
  echo "$line"
done
if [[ -n $best && -n $lucene ]]; then
  r=$(ratio "$(get "import_$best")" "$lucene")
  verdict=$(awk -v r="$r" 'BEGIN { print (r >= 1 ? "ok" : "MISSED") }')
  echo "ctl import $best shard(s) / Lucene++ bulk: $r (target >= 1.00) $verdict"
fi
v=$(get server_bulk)
[[ -n $v && -n $lucene ]] && echo "server doc.add_batch bulk (1 shard) / Lucene++ bulk: $(ratio "$v" "$lucene")"
v=$(get server_durable1)
[[ -n $v && -n $lucene_durable ]] &&
  echo "server durable adds 1 client / Lucene++ single adds with a commit each: $(ratio "$v" "$lucene_durable")"
for q in "server_query_p99:1 shard" "sharded_query_p99:$best shards"; do
  v=$(get "${q%%:*}")
  [[ -n $v ]] || continue
  line="server query p99 (${q#*:}) $v us"
  [[ -n $lucene_p99 ]] && line+=" / Lucene++ p99: $(ratio "$v" "$lucene_p99")"
  [[ -n $sphinx_p99 ]] && line+=", / Sphinx p99 (persistent): $(ratio "$v" "$sphinx_p99")"
  echo "$line"
done
exit 0
