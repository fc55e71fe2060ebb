#!/usr/bin/env bash
# Installs what is missing, builds, and starts the search server in the background on its default
# socket and data directory (the same defaults as the CLI). Running it again while the server
# runs says so and changes nothing. Stop it with scripts/stop.sh.
# Environment: QUON_SOCKET_DIR, QUON_DATA_DIR, HOME (defaults), QUON_LOG (server log filter),
# BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
socket_dir=${QUON_SOCKET_DIR-${HOME-/root}/quon/var/sockets}
socket=$socket_dir/quon_indexer/rpc.sock
data_dir=${QUON_DATA_DIR-${HOME-/root}/quon/var/data/quon_indexer}
pid_file=$data_dir/server.pid
log_file=$data_dir/server.log
server=$build/bin/quon_indexer_server
cli=$build/bin/quon_indexer

# True when the pid file names a live quon_indexer_server.
running() {
  [[ -f $pid_file ]] || return 1
  pid=$(<"$pid_file")
  [[ $pid =~ ^[0-9]+$ ]] && [[ -r /proc/$pid/cmdline ]] || return 1
  local argv0
  argv0=$(tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1)
  [[ $argv0 == *quon_indexer_server ]]
}

answers() {
  if [[ -x $cli ]]; then
    "$cli" --socket "$socket" health >/dev/null 2>&1
  else
    [[ -S $socket ]]
  fi
}

if running; then
  echo "quon_indexer_server is already running (pid $pid) on $socket; nothing changed."
  echo "Stop it with scripts/stop.sh"
  exit 0
fi
if [[ -S $socket ]] && [[ -x $cli ]] && answers; then
  echo "another server already answers on $socket (not started by this script); nothing changed."
  exit 0
fi

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quon_indexer_server quon_indexer

mkdir -p "$data_dir"
chmod 700 "$data_dir"
echo "starting $server (log: $log_file)"
# setsid: the server leaves this shell's session, so closing the terminal does not stop it.
setsid "$server" --socket "$socket" --data-dir "$data_dir" </dev/null >>"$log_file" 2>&1 &
pid=$!
echo "$pid" >"$pid_file"

for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    rm -f "$pid_file"
    echo "quon_indexer_server exited during start-up; the end of its log:" >&2
    tail -n 20 "$log_file" >&2
    exit 1
  fi
  if answers; then
    break
  fi
  sleep 0.1
done
if ! answers; then
  echo "quon_indexer_server (pid $pid) did not answer on $socket within 30 s; see $log_file" >&2
  exit 1
fi

cat <<MSG
quon_indexer_server is running (pid $pid)
  socket: $socket
  data:   $data_dir
  log:    $log_file

Try:
  $cli health
  $cli db create books
  $cli doc add books '{"id":"1","title":"abasement","body":"A decent and customary mental attitude in the presence of wealth or power."}'
  $cli search books attitude
  $cli db info books
  $cli db list

Stop it with: scripts/stop.sh
MSG
