#!/usr/bin/env bash
# A whole cluster on this machine, for trying it out:
#   scripts/cluster-demo.sh start DIR N   N shard nodes, each with one replica, and a router
#   scripts/cluster-demo.sh stop DIR      stops everything start started
# Every process runs under one quon_proc whose state is in DIR (DIR/proc), on loopback ports
# chosen free. start prints where the router listens (its Unix socket and its TCP door), an admin
# key and the supervisor's socket, and returns once every part answers. The programs are the ones
# in $BUILD_DIR/bin (default build), built when missing. What runs is described in docs/cluster.md.
# shellcheck disable=SC2030,SC2031  # each node's variables are meant for its own subshell
set -euo pipefail
cd "$(dirname "$0")/.."

# How long the cluster may take to answer after quon_proc was told to start it.
readonly answer_wait_tenths=600
# How long quon_proc may take to stop everything on SIGTERM before it is killed.
readonly stop_wait_tenths=300
# Ports each node's xapian-tcpsrv children may take (one per database).
readonly remote_ports_per_node=8

build=${BUILD_DIR:-build}
bin=$(readlink -f "$build")/bin
repo=$(pwd)

usage() {
  echo "usage: scripts/cluster-demo.sh start DIR N | stop DIR" >&2
  exit 2
}

# True when the pid file in DIR names a live quon_proc.
proc_running() {
  local pid_file=$1/quon_proc.pid
  [[ -f $pid_file ]] || return 1
  pid=$(<"$pid_file")
  [[ $pid =~ ^[0-9]+$ ]] && [[ -r /proc/$pid/cmdline ]] || return 1
  [[ $(tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1) == *quon_proc ]]
}

stop() {
  local dir
  dir=$(readlink -f "$1")
  if ! proc_running "$dir"; then
    rm -f "$dir/quon_proc.pid"
    echo "no cluster is running in $dir"
    return 0
  fi
  # quon_proc stops every process it supervises on SIGTERM, and each server its own children.
  kill -TERM "$pid"
  for ((i = 0; i < stop_wait_tenths; i++)); do
    if ! proc_running "$dir"; then
      rm -f "$dir/quon_proc.pid"
      echo "stopped the cluster in $dir"
      return 0
    fi
    sleep 0.1
  done
  echo "quon_proc (pid $pid) did not stop within $((stop_wait_tenths / 10)) s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/quon_proc.pid"
  return 1
}

taken=" "
# Listening ports come from below the kernel's range for outgoing connections: a port picked from
# inside it may be taken by a connection's own end before its server binds it.
read -r ephemeral_lo _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral_lo=32768
port_lo=10000
port_span=$((ephemeral_lo - port_lo - 100))
((port_span > 1000)) || { port_lo=1025; port_span=$((ephemeral_lo - port_lo - 100)); }

# Sets the variable $1 to LO-HI of $2 loopback ports that nothing listens on and that this script
# has not handed out (a variable, not output: a command substitution would forget what it took).
free_range() {
  local lo i ok
  while :; do
    lo=$((port_lo + (RANDOM * 32768 + RANDOM) % port_span))
    ok=1
    for ((i = 0; i < $2; i++)); do
      if [[ $taken == *" $((lo + i)) "* ]] || (exec 3<>"/dev/tcp/127.0.0.1/$((lo + i))") 2>/dev/null; then
        ok=0
        break
      fi
    done
    ((ok)) || continue
    for ((i = 0; i < $2; i++)); do taken+="$((lo + i)) "; done
    printf -v "$1" '%s-%s' "$lo" "$((lo + $2 - 1))"
    return
  done
}

# Sets the variable $1 to one such port.
free_port() {
  local range
  free_range range 1
  printf -v "$1" '%s' "${range%-*}"
}

# True once a server's TCP door answers rpc.health.
door_answers() {
  curl -sS --max-time 5 -H 'content-type: application/json' \
    --data-binary '{"jsonrpc":"2.0","id":1,"method":"rpc.health"}' "http://127.0.0.1:$1/rpc" 2>/dev/null |
    grep -q '"ok"'
}

# True when quon_proc says one of the services ($2...) failed.
any_failed() {
  local socket=$1 name
  shift
  for name in "$@"; do
    curl -sS --max-time 5 --unix-socket "$socket" -H 'content-type: application/json' \
      --data-binary "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"service.status\",\"params\":{\"name\":\"$name\"}}" \
      http://localhost/rpc 2>/dev/null | grep -q '"state":"failed"' && return 0
  done
  return 1
}

start() {
  local dir=$1 n=$2
  [[ $n =~ ^[1-9][0-9]*$ ]] || usage
  mkdir -p "$dir"
  chmod 700 "$dir"
  dir=$(readlink -f "$dir")
  if proc_running "$dir"; then
    echo "a cluster already runs in $dir (quon_proc pid $pid); stop it first: scripts/cluster-demo.sh stop $dir" >&2
    exit 1
  fi
  local programs=(quon_indexer_server quon_proc quon_indexer quon_indexer_ctl) missing=()
  for p in "${programs[@]}"; do [[ -x $bin/$p ]] || missing+=("$p"); done
  if ((${#missing[@]})); then
    echo "building ${missing[*]} in $build"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target "${missing[@]}"
  fi
  command -v xapian-replicate-server >/dev/null || {
    echo "xapian-replicate-server is missing: run scripts/install-deps.sh" >&2
    exit 1
  }

  umask 077
  mkdir -p "$dir/proc" "$dir/sockets"
  local key search_key
  key=$(openssl rand -hex 32)
  search_key=$(openssl rand -hex 32)
  printf '%s admin\n%s search\n' "$key" "$search_key" >"$dir/keys"
  printf '%s\n' "$search_key" >"$dir/replica.key"
  printf '%s\n' "$key" >"$dir/admin.key"

  local proc_socket=$dir/sockets/proc.sock
  setsid "$bin/quon_proc" --socket "$proc_socket" --state-dir "$dir/proc" </dev/null >>"$dir/quon_proc.log" 2>&1 &
  local proc_pid=$!
  echo "$proc_pid" >"$dir/quon_proc.pid"
  for ((i = 0; i < 100; i++)); do
    [[ -S $proc_socket ]] && break
    kill -0 "$proc_pid" 2>/dev/null || {
      echo "quon_proc exited during start-up; see $dir/quon_proc.log" >&2
      exit 1
    }
    sleep 0.1
  done
  [[ -S $proc_socket ]] || {
    echo "quon_proc did not listen on $proc_socket" >&2
    exit 1
  }

  export QUON_PROC_SOCKET=$proc_socket QUON_BIN_DIR=$bin QUON_LOG=${QUON_LOG:-info}
  local define=$repo/packaging/cluster/define doors=() shards='' i
  for ((i = 1; i <= n; i++)); do
    local p_door r_door replicate p_ports r_ports
    free_port p_door
    free_port r_door
    free_port replicate
    free_range p_ports $remote_ports_per_node
    free_range r_ports $remote_ports_per_node
    doors+=("$p_door" "$r_door")
    (
      export NODE_SOCKET=$dir/sockets/node-$i.sock NODE_DATA_DIR=$dir/node-$i NODE_LISTEN=127.0.0.1:$p_door \
        NODE_KEYS=$dir/keys NODE_REMOTE_PORTS=$p_ports \
        NODE_REPLICATE_LISTEN=127.0.0.1:$replicate
      "$define" "node-$i" primary
    )
    (
      export NODE_SOCKET=$dir/sockets/replica-$i.sock NODE_DATA_DIR=$dir/replica-$i \
        NODE_LISTEN=127.0.0.1:$r_door NODE_KEYS=$dir/keys NODE_REMOTE_PORTS=$r_ports \
        NODE_REPLICA_OF=http://127.0.0.1:$p_door NODE_REPLICA_KEY_FILE=$dir/replica.key \
        NODE_REPLICATE_FROM=127.0.0.1:$replicate
      "$define" "replica-$i" replica
    )
    shards+=${shards:+,}"{\"copies\":[{\"url\":\"http://127.0.0.1:$p_door\",\"key\":\"$key\"},"
    shards+="{\"url\":\"http://127.0.0.1:$r_door\",\"key\":\"$key\"}]}"
  done
  printf '{"timeout_ms": 500, "shards": [%s]}\n' "$shards" >"$dir/cluster.json"
  local router_door
  free_port router_door
  (
    export NODE_SOCKET=$dir/sockets/router.sock NODE_DATA_DIR=$dir/router NODE_LISTEN=127.0.0.1:$router_door \
      NODE_KEYS=$dir/keys NODE_CLUSTER=$dir/cluster.json
    "$define" router router
  )
  doors+=("$router_door")

  local all=0 services=(router)
  for ((i = 1; i <= n; i++)); do services+=("node-$i" "replica-$i"); done
  for ((i = 0; i < answer_wait_tenths; i++)); do
    # A service that failed will not answer: say so now rather than at the end of the wait.
    if ((i % 10 == 9)) && any_failed "$proc_socket" "${services[@]}"; then break; fi
    all=1
    for d in "${doors[@]}"; do door_answers "$d" || {
      all=0
      break
    }; done
    ((all)) && "$bin/quon_indexer" --socket "$dir/sockets/router.sock" health >/dev/null 2>&1 && break
    all=0
    sleep 0.1
  done
  if ((!all)); then
    echo "the cluster did not answer (waited at most $((answer_wait_tenths / 10)) s); what quon_proc says:" >&2
    "$bin/quon_indexer_ctl" status --proc-socket "$proc_socket" >&2 || true
    echo "logs: $dir/proc/logs/ (stop it with: scripts/cluster-demo.sh stop $dir)" >&2
    exit 1
  fi
  echo "router: $dir/sockets/router.sock"
  echo "url: http://127.0.0.1:$router_door"
  echo "key: $key"
  echo "proc: $proc_socket"
}

case ${1:-} in
  start)
    [[ $# -eq 3 ]] || usage
    start "$2" "$3"
    ;;
  stop)
    [[ $# -eq 2 ]] || usage
    stop "$2"
    ;;
  *) usage ;;
esac
