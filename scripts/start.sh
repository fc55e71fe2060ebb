#!/usr/bin/env bash
# The first command on a fresh machine: installs what is missing, builds, starts the process
# supervisor quon_proc in the background (unless it runs already), then has `quon_indexer --start`
# bring up the search server and the admin UI under it, and prints where to go next.
# Running it again is harmless: the supervisor is reused and the service restarted.
# Stop everything with scripts/stop.sh.
# Environment: QUON_SOCKET_DIR, QUON_PROC_SOCKET, QUON_PROC_STATE_DIR, QUON_DATA_DIR, HOME (defaults),
# QUON_LOG (log filter of the supervisor), BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
bin=$build/bin
cli=$bin/quon_indexer
proc=$bin/quon_proc
ui=$bin/quon_indexer_ui
state_dir=${QUON_PROC_STATE_DIR-${HOME-/root}/quon/var/data/quon_proc}
pid_file=$state_dir/quon_proc.pid
log_file=$state_dir/quon_proc.log
# The supervisor's socket, by the same rule as the CLI's.
if [[ -n ${QUON_PROC_SOCKET+set} ]]; then
  proc_socket=$QUON_PROC_SOCKET
else
  dir=${QUON_SOCKET_DIR-${HOME-/tmp}/quon/var/sockets}
  proc_socket=${dir:+${dir%/}/}quon_proc/rpc.sock
fi

# True when the pid file names a live quon_proc.
proc_running() {
  [[ -f $pid_file ]] || return 1
  pid=$(<"$pid_file")
  [[ $pid =~ ^[0-9]+$ ]] && [[ -r /proc/$pid/cmdline ]] || return 1
  local argv0
  argv0=$(tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1)
  [[ $argv0 == *quon_proc ]]
}

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Every program and the generated manual pages and completions: what `cmake --install` copies.
cmake --build "$build" --target programs

mkdir -p -m 700 "$state_dir"
if proc_running; then
  echo "quon_proc is already running (pid $pid) on $proc_socket"
else
  echo "starting $proc (log: $log_file)"
  # setsid: the supervisor leaves this shell's session, so closing the terminal does not stop it.
  setsid "$proc" --state-dir "$state_dir" </dev/null >>"$log_file" 2>&1 &
  pid=$!
  echo "$pid" >"$pid_file"
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      rm -f "$pid_file"
      echo "quon_proc exited during start-up; the end of its log:" >&2
      tail -n 20 "$log_file" >&2
      exit 1
    fi
    [[ -S $proc_socket ]] && break
    sleep 0.1
  done
  if [[ ! -S $proc_socket ]]; then
    echo "quon_proc (pid $pid) did not listen on $proc_socket within 10 s; see $log_file" >&2
    exit 1
  fi
fi

if ! "$cli" --start; then
  # What failed and why: each component's state and reason, and the last lines of a failed one's log.
  echo >&2
  "$bin/quon_indexer_ctl" status >&2 || true
  echo >&2
  echo "the services' own logs are in $state_dir/logs/quon_indexer/ ($bin/quon_indexer_ctl logs);" \
    "the supervisor's in $log_file" >&2
  exit 1
fi

if [[ -x $ui ]] && url=$("$ui" --print-url 2>/dev/null); then
  ui_line="admin UI: $url"
else
  ui_line="admin UI: http://${QUON_UI_LISTEN:-127.0.0.1:7780}/?token=<the token in ${QUON_UI_STATE_DIR-${HOME-/root}/quon/var/data/quon_indexer_ui}/token>"
fi

cat <<MSG

quon_proc (pid $pid) supervises quon_indexer_server and quon_indexer_ui
  $ui_line
  logs:     $state_dir/logs/quon_indexer/ (supervisor: $log_file)

Try:
  $cli health
  $cli db create books
  $cli doc add books '{"id":"1","title":"abasement","body":"A decent and customary mental attitude in the presence of wealth or power."}'
  $cli search books attitude
  $cli db info books
  $cli db list
  $bin/quon_indexer_ctl status
  $bin/quon_indexer_ctl logs server -f

Stop it with: scripts/stop.sh
MSG
