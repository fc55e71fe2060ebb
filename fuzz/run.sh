#!/usr/bin/env bash
# Builds the request-path fuzz target with clang (libFuzzer + ASan; clang 14 cannot combine libFuzzer with UBSan on coroutines) and runs it.
# Usage: fuzz/run.sh [SECONDS]   (default 60)
# Exits 0 when no crash was found; on a crash keeps the input under fuzz/artifacts/ and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
root=$PWD
work=$(mktemp -d /tmp/quon-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address \
  -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_BOOST_REGEX -DBOOST_ENABLE_ASSERT_HANDLER \
  -I libs/rpc_server/include -I libs/json/include -I libs/env/include \
  fuzz/rpc_request_fuzz.cpp libs/rpc_server/src/dispatch.cpp libs/rpc_server/src/connection.cpp \
  libs/rpc_server/src/replay.cpp libs/json/src/json.cpp libs/json/src/reader.cpp libs/json/src/writer.cpp \
  libs/env/src/error.cpp libs/env/src/utf8.cpp \
  -o "$work/rpc_request_fuzz" -lpthread

# New inputs go to a scratch copy so the seeds in the tree stay as they are.
mkdir -p "$work/corpus" "$work/artifacts"
cp fuzz/corpus/* "$work/corpus/" 2>/dev/null || true
status=0
(cd "$work" && ./rpc_request_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" -dict="$root/fuzz/http.dict" corpus) \
  >"$work/log" 2>&1 || status=$?
tail -n 15 "$work/log"
if [[ $status -ne 0 ]] || compgen -G "$work/artifacts/*" >/dev/null; then
  mkdir -p fuzz/artifacts
  cp "$work"/artifacts/* fuzz/artifacts/ 2>/dev/null || true
  echo "fuzz: failure found (status $status); inputs kept in fuzz/artifacts/" >&2
  exit 1
fi
echo "fuzz: no crash in ${seconds}s"
