#!/usr/bin/env bash
# Bulk import of several builds in one run: `quon_indexer_ctl import` of the same corpus into a
# new database of BENCH_SHARDS (8) shards on each build's own server, rounds interleaved so all
# see the same machine load, after BENCH_SINGLES (200) durable doc.add calls, one after the
# other, into a new database of as many shards. Prints each build's median import rate, its
# database's size on disk right after the import and the single adds' p50 / p99, and their ratios
# to the first build's.
# Usage: bench/ctl/versus.sh BIN_DIR BIN_DIR... (each holding quon_indexer_server and
#   quon_indexer_ctl, e.g. another checkout's build/bin; the first is the reference)
# Environment: BENCH_CORPUS (default: the large dictionary corpus bench/server/make_corpus.py
#   writes), BENCH_ROUNDS (3), BENCH_SHARDS (8), BENCH_BATCH (1000), BENCH_SINGLES (200),
#   BUILD_DIR (build, where the corpus is kept), BENCH_KEEP=1 (keep the work directory).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source bench/common/bench.sh
[[ $# -ge 2 ]] || { sed -n '2,10p' "$0" >&2; exit 2; }
bins=()
for d in "$@"; do bins+=("$(cd "$d" && pwd)"); done
build=${BUILD_DIR:-build}
corpus=${BENCH_CORPUS:-$build/bench-corpus/corpus.jsonl}
[[ -n ${BENCH_CORPUS:-} ]] || bench_make_corpus "$root" "$corpus"
rounds=${BENCH_ROUNDS:-3}
shards=${BENCH_SHARDS:-8}
batch=${BENCH_BATCH:-1000}
singles=${BENCH_SINGLES:-200}
docs=$(grep -c . "$corpus")
work=$(mktemp -d "${TMPDIR:-/tmp}/quon-versus.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  [[ ${BENCH_KEEP:-0} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT

# One import with the build in $1: prints "seconds bytes single-add-p50-us single-add-p99-us".
import_once() {
  local bin=$1 dir=$work/run sock=$work/run/rpc.sock
  rm -rf "$dir"
  mkdir -p "$dir/data"
  QUON_LOG=warn "$bin/quon_indexer_server" --socket "$sock" --data-dir "$dir/data" >"$dir/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 3000); do [[ -S $sock ]] && break; sleep 0.01; done
  "$bin/quon_indexer_ctl" --socket "$sock" create bench --shards "$shards" >/dev/null
  "$bin/quon_indexer_ctl" --socket "$sock" create single --shards "$shards" >/dev/null
  # Durable single adds first, on a quiet server (after an import, its compaction would compete).
  local single
  single=$(python3 bench/ctl/single_adds.py "$sock" single "$singles")
  local t0 t1
  t0=$(date +%s.%N)
  "$bin/quon_indexer_ctl" --socket "$sock" import bench "$corpus" --batch-size "$batch" >/dev/null
  t1=$(date +%s.%N)
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=
  echo "$(echo "$t1 - $t0" | bc -l) $(du -sb "$dir/data/bench" | cut -f1) $single"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for ((r = 0; r < rounds; ++r)); do
  for i in "${!bins[@]}"; do import_once "${bins[$i]}" >>"$work/build-$i"; done
done
printf 'corpus %s: %d documents; %d shards, %d rounds interleaved, median\n' "$corpus" "$docs" "$shards" "$rounds"
for i in "${!bins[@]}"; do
  s=$(cut -d' ' -f1 "$work/build-$i" | median)
  b=$(cut -d' ' -f2 "$work/build-$i" | median)
  p50=$(cut -d' ' -f3 "$work/build-$i" | median)
  p99=$(cut -d' ' -f4 "$work/build-$i" | median)
  [[ $i == 0 ]] && { s0=$s; b0=$b; a0=$p50; }
  printf '  %s: %8.0f docs/s  %6.1f MiB on disk  single add p50 / p99 %5.0f / %5.0f us\n' "${bins[$i]}" \
    "$(echo "$docs / $s" | bc -l)" "$(echo "$b / 1048576" | bc -l)" "$p50" "$p99"
  printf '    ratio to the first: import rate %.2f, size on disk %.2f, single add p50 %.2f\n' \
    "$(echo "$s0 / $s" | bc -l)" "$(echo "$b / $b0" | bc -l)" "$(echo "$p50 / $a0" | bc -l)"
done
