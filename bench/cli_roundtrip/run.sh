#!/usr/bin/env bash
# Whole-process round trips of quon_indexer against a tiny fixed-reply server on a Unix socket,
# next to the floor (a C client doing the same socket exchanges, linked dynamically like the CLI and
# statically as the lower bound) and curl --unix-socket. Then the instructions of one run of each,
# counted by callgrind over the whole process, with the share spent in the dynamic loader, and the
# page faults of a run (each costs microseconds on a virtual machine).
# Usage: bench/cli_roundtrip/run.sh [path/to/quon_indexer]   (default: build/bin/quon_indexer)
# Env: RUNS (default 1000 per command), WARMUP (default 100), ROUNDS (default 5): the runs are
# split into rounds that each time every command once more, so drifting machine load is shared
# fairly; each median is over all runs of a command.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quon=${1:-$root/build/bin/quon_indexer}
runs=${RUNS:-1000}
warmup=${WARMUP:-100}
rounds=${ROUNDS:-5}

"$root/scripts/install-deps.sh" --bench
for tool in hyperfine jq cc curl valgrind; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
if [[ ! -x $quon ]]; then
  echo "building quon_indexer in $root/build" >&2
  cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
  cmake --build "$root/build" --target quon_indexer >/dev/null
  quon=$root/build/bin/quon_indexer
fi

work=$(mktemp -d /tmp/qbench.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/fast_server" "$here/fast_server.c"
cc -O2 -o "$work/faults" "$here/faults.c"
cc -O2 -o "$work/floor_client.out" "$here/floor_client.c"
cc -O2 -static -o "$work/floor_static.out" "$here/floor_client.c"
# Every timed program runs from a fresh copy. A file the linker has just written sits in the page
# cache in 4 KiB pieces, a copied or installed one mostly in large ones, and mapping the small
# pieces at start-up costs 30-60 us a run (5-10%) by itself; copies put each program, the floors
# too, in the state an installed program is in.
cp "$work/floor_client.out" "$work/floor_client"
cp "$work/floor_static.out" "$work/floor_static"
cp "$quon" "$work/quon_indexer"
quon=$work/quon_indexer

sock=$work/rpc.sock
"$work/fast_server" "$sock" &
server_pid=$!
for _ in $(seq 100); do [[ -S $sock ]] && break; sleep 0.01; done

# Every command must succeed once before it is timed.
"$quon" --socket "$sock" health >/dev/null
"$quon" --socket "$sock" search D Q >/dev/null
"$work/floor_client" "$sock" health >/dev/null
"$work/floor_client" "$sock" search D Q >/dev/null
"$work/floor_static" "$sock" health >/dev/null
health_body='{"jsonrpc":"2.0","method":"rpc.health","params":{},"id":1}'
curl -sf --unix-socket "$sock" -H 'Content-Type: application/json' --data-binary "$health_body" \
  http://localhost/rpc >/dev/null

per_round=$(((runs + rounds - 1) / rounds))
for round in $(seq "$rounds"); do
  hyperfine -N --style none --warmup "$warmup" --runs "$per_round" --export-json "$work/round$round.json" \
    -n floor_health "$work/floor_client $sock health" \
    -n static_health "$work/floor_static $sock health" \
    -n quon_health "$quon --socket $sock health" \
    -n floor_search "$work/floor_client $sock search D Q" \
    -n static_search "$work/floor_static $sock search D Q" \
    -n quon_search "$quon --socket $sock search D Q" \
    -n curl_health "curl -sf --unix-socket $sock -H 'Content-Type: application/json' --data-binary '$health_body' http://localhost/rpc" \
    >/dev/null 2>&1
done

# Median over every timed run of one command, across all rounds.
median() {
  jq -s -r --arg n "$1" '[.[].results[] | select(.command == $n) | .times[]] | sort
    | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end' \
    "$work"/round*.json
}
fh=$(median floor_health); sh=$(median static_health); qh=$(median quon_health)
fs=$(median floor_search); ss=$(median static_search); qs=$(median quon_search)
ch=$(median curl_health)

awk -v fh="$fh" -v sh="$sh" -v qh="$qh" -v fs="$fs" -v ss="$ss" -v qs="$qs" -v ch="$ch" 'BEGIN {
  printf "cli_roundtrip medians (ms): floor health %.3f | static floor health %.3f | quon_indexer health %.3f | floor search %.3f | static floor search %.3f | quon_indexer search %.3f | curl health %.3f\n", fh*1e3, sh*1e3, qh*1e3, fs*1e3, ss*1e3, qs*1e3, ch*1e3
  printf "cli_roundtrip floor health / static floor: %.2fx (what dynamic linking alone costs a run here)\n", fh/sh
  printf "cli_roundtrip quon_indexer health / floor health: %.2fx (target <= 1.25x: %s); / static floor: %.2fx (target <= 1.50x: %s)\n", qh/fh, (qh/fh <= 1.25 ? "met" : "NOT met"), qh/sh, (qh/sh <= 1.50 ? "met" : "NOT met")
  printf "cli_roundtrip quon_indexer search / floor search: %.2fx (target <= 1.25x: %s); / static floor: %.2fx (target <= 1.50x: %s)\n", qs/fs, (qs/fs <= 1.25 ? "met" : "NOT met"), qs/ss, (qs/ss <= 1.50 ? "met" : "NOT met")
  printf "cli_roundtrip curl health / floor health: %.2fx; curl / quon_indexer health: %.2fx (target >= 8x: %s)\n", ch/fh, ch/qh, (ch/qh >= 8 ? "met" : "NOT met")
}'

# Instructions of one whole run (loader, libc start-up, the program, exit), and the share executed
# inside the dynamic loader. They hardly move with machine load, unlike the times above. Valgrind
# preloads one small library of its own into every dynamic process, so the dynamic counts carry a
# little extra loader work alike.
instructions() {
  local out=$work/callgrind.out
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1
  # Self cost per object: "ob=" names the object of the cost lines that follow; the line after a
  # "calls=" line is the inclusive cost of that call and is skipped. Names may be compressed to "(id)".
  awk '
    function object(s,   id) {
      if (match(s, /^\([0-9]+\)/)) {
        id = substr(s, 2, RLENGTH - 2); s = substr(s, RLENGTH + 1); sub(/^ /, "", s)
        if (s != "") names[id] = s
        return names[id]
      }
      return s
    }
    /^ob=/ { ob = object(substr($0, 4)); next }
    /^c(f)?ob=/ { sub(/^c(f)?ob=/, ""); object($0); next }
    /^calls=/ { skip = 1; next }
    /^[0-9+*-]/ { if (skip) { skip = 0; next } total += $2; if (ob ~ /\/ld-linux/) loader += $2 }
    END { printf "%d %d\n", total, loader }' "$out"
}
for cmd in health search; do
  args=(health); [[ $cmd == search ]] && args=(search D Q)
  read -r ft fl < <(instructions "$work/floor_client" "$sock" "${args[@]}")
  read -r st sl < <(instructions "$work/floor_static" "$sock" "${args[@]}")
  read -r qt ql < <(instructions "$quon" --socket "$sock" "${args[@]}")
  awk -v c="$cmd" -v ft="$ft" -v fl="$fl" -v st="$st" -v sl="$sl" -v qt="$qt" -v ql="$ql" 'BEGIN {
    printf "cli_roundtrip instructions %s: floor %d (%.0f%% in ld-linux) | static floor %d (%.0f%% in ld-linux) | quon_indexer %d (%.0f%% in ld-linux; %.2fx floor, %.2fx static floor)\n", c, ft, 100*fl/ft, st, 100*sl/st, qt, 100*ql/qt, qt/ft, qt/st
  }'
done

# Minor page faults of a run, the median of 50.
for cmd in health search; do
  args=(health); [[ $cmd == search ]] && args=(search D Q)
  ff=$("$work/faults" 50 "$work/floor_client" "$sock" "${args[@]}")
  sf=$("$work/faults" 50 "$work/floor_static" "$sock" "${args[@]}")
  qf=$("$work/faults" 50 "$quon" --socket "$sock" "${args[@]}")
  echo "cli_roundtrip page faults $cmd: floor $ff | static floor $sf | quon_indexer $qf"
done
