#!/usr/bin/env bash
# Stops the search server started by scripts/start.sh: SIGTERM through its pid file, then waits
# while it finishes the requests in flight and commits (SIGKILL only after 30 s).
set -euo pipefail
cd "$(dirname "$0")/.."

data_dir=${QUON_DATA_DIR-${HOME-/root}/quon/var/data/quon_indexer}
pid_file=$data_dir/server.pid

if [[ ! -f $pid_file ]]; then
  echo "quon_indexer_server is not running (no $pid_file)"
  exit 0
fi
pid=$(<"$pid_file")
is_server() {
  [[ $pid =~ ^[0-9]+$ ]] && [[ -r /proc/$pid/cmdline ]] || return 1
  local argv0
  argv0=$(tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1)
  [[ $argv0 == *quon_indexer_server ]]
}
if ! is_server; then
  echo "quon_indexer_server is not running (stale $pid_file removed)"
  rm -f "$pid_file"
  exit 0
fi

kill -TERM "$pid"
for _ in $(seq 1 300); do
  if ! is_server; then
    rm -f "$pid_file"
    echo "quon_indexer_server (pid $pid) stopped"
    exit 0
  fi
  sleep 0.1
done
echo "quon_indexer_server (pid $pid) did not stop within 30 s; killing it" >&2
kill -KILL "$pid" 2>/dev/null || true
rm -f "$pid_file"
exit 1
