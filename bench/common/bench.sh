# shellcheck shell=bash
# Sourced by the benchmarks' scripts: bench_shared_dir ROOT, bench_make_corpus ROOT CORPUS.

# Prints the shared directory (the corpus, its queries, the peer engines): QUON_SHARED_DIR, else
# ../shared beside the checkout ROOT, or one level further up for a worktree under wt/.
bench_shared_dir() {
  local shared=${QUON_SHARED_DIR:-$1/../shared}
  [[ -n ${QUON_SHARED_DIR:-} || -d $shared ]] || shared=$1/../../shared
  printf '%s\n' "$shared"
}

# Builds the large dictionary corpus at CORPUS (bench/server/make_corpus.py of checkout ROOT)
# unless it is there already; it is generated, never committed.
bench_make_corpus() {
  local root=$1 corpus=$2
  [[ -s $corpus ]] && return 0
  command -v python3 >/dev/null || { echo "building the corpus needs python3 (apt-get install python3)" >&2; exit 1; }
  mkdir -p "$(dirname "$corpus")"
  python3 "$root/bench/server/make_corpus.py" "$corpus.tmp"
  mv "$corpus.tmp" "$corpus"
}
