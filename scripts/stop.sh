#!/usr/bin/env bash
# Stops what scripts/start.sh started: `quon_indexer --stop` has the supervisor stop the server
# and the UI, then the supervisor itself gets SIGTERM (SIGKILL only after 30 s).
# Environment: as scripts/start.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cli=$build/bin/quon_indexer
state_dir=${QUON_PROC_STATE_DIR-${HOME-/root}/quon/var/data/quon_proc}
pid_file=$state_dir/quon_proc.pid

is_proc() {
  [[ $pid =~ ^[0-9]+$ ]] && [[ -r /proc/$pid/cmdline ]] || return 1
  local argv0
  argv0=$(tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1)
  [[ $argv0 == *quon_proc ]]
}

pid=
[[ -f $pid_file ]] && pid=$(<"$pid_file")
if [[ -z $pid ]] || ! is_proc; then
  rm -f "$pid_file"
  echo "quon_proc is not running (nothing to stop)"
  exit 0
fi

status=0
"$cli" --stop || status=1

kill -TERM "$pid"
for _ in $(seq 1 300); do
  if ! is_proc; then
    rm -f "$pid_file"
    echo "quon_proc (pid $pid) stopped"
    exit "$status"
  fi
  sleep 0.1
done
echo "quon_proc (pid $pid) did not stop within 30 s; killing it" >&2
kill -KILL "$pid" 2>/dev/null || true
rm -f "$pid_file"
exit 1
