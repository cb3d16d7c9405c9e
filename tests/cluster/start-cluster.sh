#!/usr/bin/env bash
# Starts a clustered MQTT broker for tests and measurements: one redis-server and
# N Aedes nodes over it (npm aedes-cli with mqemitter-redis and
# aedes-persistence-redis, installed by `npm ci` in this directory), all on
# 127.0.0.1 with free ports.
#
#   start-cluster.sh N DIR    start; DIR gets redis.port, redis.pid, nodes (one
#                             "PORT PID" line per node) and the logs; prints one
#                             tcp://127.0.0.1:PORT per node on stdout once every
#                             node accepts connections
#   start-cluster.sh stop DIR stop the nodes, then Redis, each by its pid
#
# Exit 0 on success, 1 when something did not start (everything started is
# stopped again), 2 on bad usage. Killing Redis stops every node: stop the nodes
# first (as `stop` does).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

usage() { echo "usage: start-cluster.sh N DIR | start-cluster.sh stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage

stop_pid() {  # SIGTERM, then SIGKILL after 3 s; only a pid this script started
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 30); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_all() {
  local dir=$1 port pid
  if [ -f "$dir/nodes" ]; then
    while read -r port pid; do stop_pid "$pid"; done < "$dir/nodes"
  fi
  [ -f "$dir/redis.pid" ] && stop_pid "$(cat "$dir/redis.pid")"
  rm -f "$dir/nodes" "$dir/redis.pid"
}

if [ "$1" = stop ]; then
  stop_all "$2"
  exit 0
fi

n=$1
dir=$2
[[ "$n" =~ ^[1-9][0-9]?$ ]] || usage
mkdir -p "$dir"
[ -x "$here/node_modules/.bin/aedes" ] || { echo "start-cluster.sh: run 'npm ci' in $here first" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "start-cluster.sh: needs redis-server (apt-get install redis-server)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {  # port pid: until it accepts, at most 10 s, while the process lives
  local i
  for i in $(seq 200); do
    accepts "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

fail() { echo "start-cluster.sh: $*" >&2; stop_all "$dir"; exit 1; }

: > "$dir/nodes"
redis_port=$(free_port)
redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no --dir "$dir" \
  --logfile "$dir/redis.log" --daemonize no </dev/null >/dev/null 2>&1 &
echo $! > "$dir/redis.pid"
echo "$redis_port" > "$dir/redis.port"
wait_port "$redis_port" "$(cat "$dir/redis.pid")" || fail "redis-server did not start (see $dir/redis.log)"

for i in $(seq "$n"); do
  port=$(free_port)
  AEDES_PORT=$port AEDES_ID="node$i" REDIS_PORT=$redis_port \
    node "$here/node_modules/.bin/aedes" --config "$here/aedes-node.config.js" \
    </dev/null >"$dir/node$i.log" 2>&1 &
  echo "$port $!" >> "$dir/nodes"
done
while read -r port pid; do
  wait_port "$port" "$pid" || fail "an Aedes node did not start (see $dir/node*.log)"
  echo "tcp://127.0.0.1:$port"
done < "$dir/nodes"
