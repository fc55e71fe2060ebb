#!/usr/bin/env bash
# The supervisor's numbers, on temporary sockets and directories:
#  - `quon_indexer --start` to "started", against the baseline of starting the server and the UI by
#    hand and waiting for both sockets (the same polling step the CLI cannot go below: 500 ms);
#  - crash to healthy: kill -9 of the server until the status shows a new pid, running again
#    (the component's retry delay, 2 s, is part of it: printed beside it);
#  - the supervisor's resident memory and its CPU ticks over an idle minute (health checks only).
# Usage: bench/proc/measure.sh [BUILD_DIR] [IDLE_SECONDS]
set -euo pipefail
build=${1:-build}
idle=${2:-60}
bin=$(cd "$build/bin" && pwd)
tmp=$(mktemp -d /tmp/qbench.XXXXXX)
trap 'kill -TERM $proc_pid 2>/dev/null || true; sleep 0.5; rm -rf "$tmp"' EXIT

mkdir -p "$tmp/bin" "$tmp/home"
cp "$bin/quon_indexer" "$bin/quon_indexer_server" "$bin/quon_proc" "$bin/quon_indexer_ui" "$tmp/bin/"
export HOME=$tmp/home QUON_SOCKET_DIR=$tmp/s QUON_UI_LISTEN=127.0.0.1:0
unset QUON_PROC_SOCKET QUON_PROC_STATE_DIR QUON_DATA_DIR
proc_socket=$QUON_SOCKET_DIR/quon_proc/rpc.sock

now() { date +%s.%N; }
status() {
  python3 - "$proc_socket" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
body = json.dumps({"jsonrpc": "2.0", "method": "service.status", "params": {"name": "quon_indexer"}, "id": 1})
s.sendall(("POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\nconnection: close\r\n"
           "content-length: %d\r\n\r\n%s" % (len(body), body)).encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
r = json.loads(data.split(b"\r\n\r\n", 1)[1])["result"]
print(r["state"], r["pid"] if r["pid"] is not None else "-", r["restarts"])
PY
}

# Baseline: both components by hand, polled every 10 ms until their sockets answer.
t0=$(now)
"$tmp/bin/quon_indexer_server" >/dev/null 2>&1 &
s_pid=$!
"$tmp/bin/quon_indexer_ui" >/dev/null 2>&1 &
u_pid=$!
until "$tmp/bin/quon_indexer" health >/dev/null 2>&1 && [[ -S $QUON_SOCKET_DIR/quon_indexer/ui.sock ]]; do sleep 0.01; done
t1=$(now)
kill -TERM $s_pid $u_pid
wait $s_pid $u_pid 2>/dev/null || true
base=$(echo "$t1 - $t0" | bc)

"$tmp/bin/quon_proc" >"$tmp/proc.log" 2>&1 &
proc_pid=$!
until [[ -S $proc_socket ]]; do sleep 0.01; done
t0=$(now)
"$tmp/bin/quon_indexer" --start >/dev/null
t1=$(now)
start=$(echo "$t1 - $t0" | bc)
printf 'start to "started": %.3f s; both components by hand: %.3f s; ratio %.1f (the CLI polls every 0.5 s)\n' \
  "$start" "$base" "$(echo "$start / $base" | bc -l)"

read -r state pid restarts < <(status)
t0=$(now)
kill -KILL "$pid"
while :; do
  read -r state npid restarts < <(status)
  [[ $state == running && $npid != "$pid" && $npid != - ]] && break
  sleep 0.01
done
t1=$(now)
crash=$(echo "$t1 - $t0" | bc)
printf 'crash to healthy: %.3f s (retry delay_ms 2000 included: %.3f s beyond it), restarts %s\n' \
  "$crash" "$(echo "$crash - 2" | bc)" "$restarts"

rss=$(awk '/VmRSS/ {print $2}' /proc/$proc_pid/status)
ticks() { awk '{print $14 + $15}' /proc/$proc_pid/stat; }
before=$(ticks)
sleep "$idle"
after=$(ticks)
checks=$idle
echo "supervisor RSS: ${rss} kB; CPU ticks over ${idle} s idle: $((after - before)) (with $checks health checks of 2 components every 2 s)"

"$tmp/bin/quon_indexer" --stop >/dev/null
