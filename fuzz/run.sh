#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan; clang 14 cannot combine libFuzzer with
# UBSan on coroutines) and runs each for a share of the time: the server's request path two fifths
# of it, the client's reply parser, the command-line walker and the write-ahead log's reader a
# fifth each.
# Usage: fuzz/run.sh [SECONDS]   (default 120, in total)
# Exits 0 when no crash was found; on a crash keeps the input under fuzz/artifacts/ and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
root=$PWD
work=$(mktemp -d /tmp/quon-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

flags=(-std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer,address -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_BOOST_REGEX
  -I libs/rpc_server/include -I libs/json/include -I libs/env/include
  -I libs/openrpc/include -I libs/args/include -I libs/logging/include)
json_src=(libs/json/src/json.cpp libs/json/src/reader.cpp libs/json/src/writer.cpp libs/env/src/error.cpp
  libs/env/src/utf8.cpp)

# The request target supplies its own Boost assert handler (see the file).
clang++ "${flags[@]}" -DBOOST_ENABLE_ASSERT_HANDLER fuzz/rpc_request_fuzz.cpp libs/rpc_server/src/dispatch.cpp libs/rpc_server/src/connection.cpp \
  libs/rpc_server/src/replay.cpp libs/logging/src/level.cpp "${json_src[@]}" -o "$work/rpc_request_fuzz" -lpthread &
clang++ "${flags[@]}" fuzz/rpc_response_fuzz.cpp libs/openrpc/src/envelope.cpp libs/openrpc/src/error.cpp \
  "${json_src[@]}" -o "$work/rpc_response_fuzz" -lpthread &
clang++ "${flags[@]}" fuzz/args_fuzz.cpp libs/args/src/args.cpp libs/args/src/walker.cpp libs/args/src/render.cpp \
  libs/args/src/suggest.cpp libs/args/src/grammar_view.cpp libs/env/src/utf8.cpp libs/env/src/error.cpp \
  -o "$work/args_fuzz" &
clang++ "${flags[@]}" -I libs/search_engine/include -I libs/search_engine/src fuzz/wal_fuzz.cpp \
  libs/search_engine/src/wal.cpp libs/search_engine/src/files.cpp libs/search_engine/src/error.cpp "${json_src[@]}" \
  -o "$work/wal_fuzz" -lz &
for job in $(jobs -p); do wait "$job" || { echo "fuzz: a target did not build" >&2; exit 1; }; done

status=0
# run TARGET SECONDS [extra libFuzzer flags]: new inputs go to a scratch copy of the target's
# seeds, so the seeds in the tree stay as they are.
run() {
  local target=$1 secs=$2
  shift 2
  mkdir -p "$work/$target.corpus" "$work/artifacts"
  cp "fuzz/corpus/$target"/* "$work/$target.corpus/" 2>/dev/null || true
  local s=0
  (cd "$work" && "./$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$target-" "$@" "$target.corpus") >"$work/$target.log" 2>&1 || s=$?
  echo "== $target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs in ${secs}s"
  if [[ $s -ne 0 ]]; then
    tail -n 30 "$work/$target.log"
    status=1
  fi
}
run rpc_request_fuzz $((seconds * 2 / 5)) -max_len=8192 -dict="$root/fuzz/http.dict"
run rpc_response_fuzz $((seconds / 5)) -max_len=4096
run args_fuzz $((seconds / 5)) -max_len=512
run wal_fuzz $((seconds / 5)) -max_len=4096 -malloc_limit_mb=64

if [[ $status -ne 0 ]] || compgen -G "$work/artifacts/*" >/dev/null; then
  mkdir -p fuzz/artifacts
  cp "$work"/artifacts/* fuzz/artifacts/ 2>/dev/null || true
  echo "fuzz: failure found; inputs kept in fuzz/artifacts/" >&2
  exit 1
fi
echo "fuzz: no crash in ${seconds}s"
