#!/usr/bin/env bash
# quon::json's reader and pretty writer next to nlohmann/json and RapidJSON, in one run, on a
# 3.8 KB search reply, a 1 MB one (both generated from the shared corpus) and deep nesting:
# MB/s (median over rounds) and instructions per byte (callgrind, one operation). Then
# `quon_indexer search --limit 1000` answered with the 1 MB reply next to curl making the same
# request (hyperfine, whole processes).
# Usage: bench/json/run.sh
# Env: BUILD_DIR (default build), QUON_SHARED_DIR (default ../shared), ROUNDS (default 3),
#      RUNS (hyperfine runs per command, default 200), BENCH_CALLGRIND=0 skips the instruction counts.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
source "$root/bench/common/bench.sh"
shared=$(bench_shared_dir "$root")
rounds=${ROUNDS:-3}
runs=${RUNS:-200}

"$root/scripts/install-deps.sh" --bench
for tool in hyperfine valgrind callgrind_annotate curl cc; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -s $shared/corpus/jargon.jsonl ]] || { echo "no corpus in $shared/corpus (set QUON_SHARED_DIR)" >&2; exit 1; }
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  cmake "$build" >/dev/null  # picks up this folder in a build configured before it existed
fi
cmake --build "$build" --target quon_bench_json quon_indexer >/dev/null
bench=$build/bin/quon_bench_json
quon=$build/bin/quon_indexer

work=$(mktemp -d /tmp/qjson.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" make "$shared/corpus" "$work"
files=("$work/reply-small.json" "$work/reply-1mb.json" "$work/deep.json")

# Lines "file impl op bytes MB/s"; every round times every case once more, so drifting load is shared.
for _ in $(seq "$rounds"); do "$bench" speed "${files[@]}" >>"$work/speed.txt"; done
sort -k1,1 -k2,2 -k3,3 -k5,5n "$work/speed.txt" | awk '
  { key = $1 " " $2 " " $3; v[key, ++n[key]] = $5; bytes[key] = $4; if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  END { for (i = 1; i <= k; i++) { key = order[i]; m = n[key]; print key, bytes[key], v[key, int((m + 1) / 2)] } }' >"$work/median.txt"

# Instructions for one operation, divided by the bytes read or written.
: >"$work/ipb.txt"
if [[ ${BENCH_CALLGRIND:-1} != 0 ]]; then
  while read -r file impl op _ _; do
    out=$work/cg.$file.$impl.$op
    n=$(valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" \
      "$bench" once "$impl" "$op" "$work/$file" 2>/dev/null)
    ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$out")
    echo "$file $impl $op $(awk -v ir="$ir" -v n="$n" 'BEGIN { printf "%.1f", ir / n }')" >>"$work/ipb.txt"
  done <"$work/median.txt"
fi

awk 'FNR == NR { ipb[$1 " " $2 " " $3] = $4; next }
  { key = $1 " " $2 " " $3; rate[key] = $5; bytes[key] = $4; rows[++k] = key }
  END {
    printf "%-17s %-15s %-6s %9s %9s %11s %9s\n", "input", "library", "op", "bytes", "MB/s", "instr/byte", "time/quon"
    for (i = 1; i <= k; i++) {
      split(rows[i], f, " ")
      q = rate[f[1] " quon " f[3]]
      printf "%-17s %-15s %-6s %9d %9.1f %11s %8.2fx\n", f[1], f[2], f[3], bytes[rows[i]], rate[rows[i]],
        (rows[i] in ipb ? ipb[rows[i]] : "-"), q / rate[rows[i]]
    }
    r = rate["reply-1mb.json quon read"]; rj = rate["reply-1mb.json rapidjson read"]
    w = rate["reply-1mb.json quon write"]; rw = rate["reply-1mb.json rapidjson write"]
    printf "json reader on the 1 MB reply: %.0f MB/s (target >= 300: %s)\n", r, (r >= 300 ? "met" : "NOT met")
    printf "json reader time / RapidJSON reader time: %.2fx (target <= 1.50x: %s)\n", rj / r, (rj / r <= 1.5 ? "met" : "NOT met")
    printf "json pretty writer on the 1 MB reply: %.0f MB/s, %.2fx the reader (target >= 1.00x: %s); time / RapidJSON pretty writer: %.2fx\n",
      w, w / r, (w >= r ? "met" : "NOT met"), rw / w
  }' "$work/ipb.txt" "$work/median.txt"

# Whole processes: the client (probe, db.select, search.query, pretty print) against curl posting
# the same search request, both answered with the 1 MB reply.
cc -O2 -o "$work/reply_server" "$here/reply_server.c"
sock=$work/rpc.sock
"$work/reply_server" "$sock" "$work/reply-1mb.json" &
server_pid=$!
for _ in $(seq 100); do [[ -S $sock ]] && break; sleep 0.01; done
search_body='{"jsonrpc":"2.0","method":"search.query","params":{"limit":1000,"query":{"match":"Q"}},"id":2}'
"$quon" --socket "$sock" search D Q --limit 1000 >/dev/null
curl -sf --unix-socket "$sock" -H 'Content-Type: application/json' --data-binary "$search_body" http://localhost/rpc >/dev/null
hyperfine -N --style none --warmup 20 --runs "$runs" --export-json "$work/cli.json" \
  -n quon_search "$quon --socket $sock search D Q --limit 1000" \
  -n curl_search "curl -sf --unix-socket $sock -H 'Content-Type: application/json' --data-binary '$search_body' http://localhost/rpc" \
  >/dev/null 2>&1
python3 - "$work/cli.json" <<'EOF'
import json, statistics, sys
r = {x["command"]: statistics.median(x["times"]) for x in json.load(open(sys.argv[1]))["results"]}
q, c = r["quon_search"], r["curl_search"]
print(f"search --limit 1000 on the 1 MB reply, medians: quon_indexer {q*1e3:.2f} ms, curl {c*1e3:.2f} ms: "
      f"{q/c:.2f}x (target <= 1.30x: {'met' if q / c <= 1.3 else 'NOT met'})")
EOF
