#!/usr/bin/env bash
# Starts a clustered MQTT broker for tests and measurements: Redis under Sentinel
# (one primary, two replicas, three sentinels that fail the primary over after
# 1 s without an answer) and N Aedes nodes over it (npm aedes-cli with
# mqemitter-redis and aedes-persistence-redis, installed by `npm ci` in this
# directory, which also applies aedes-will.patch), all on 127.0.0.1 with free ports.
#
#   start-cluster.sh N DIR    start; DIR gets nodes (one "PORT PID" line per Aedes
#                             node), redis.port and redis.pid (the primary's),
#                             redis.procs (one "ROLE PORT PID" line per Redis
#                             process: primary, replica, sentinel), sentinels (the
#                             nodes' REDIS_SENTINELS) and the logs; prints one
#                             tcp://127.0.0.1:PORT per node on stdout once every
#                             node accepts connections
#   start-cluster.sh stop DIR stop the nodes, then the sentinels, then the Redis
#                             servers, each by its pid
#
# Exit 0 on success, 1 when something did not start (everything started is
# stopped again), 2 on bad usage. The primary may be killed: the sentinels promote
# a replica and the nodes follow. Stop the nodes first (as `stop` does).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
name=mission  # the name the sentinels monitor the primary under

usage() { echo "usage: start-cluster.sh N DIR | start-cluster.sh stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage

stop_pid() {  # SIGTERM, then SIGKILL after 3 s; only a pid this script started
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 30); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_all() {
  local dir=$1 port pid role
  if [ -f "$dir/nodes" ]; then
    while read -r port pid; do stop_pid "$pid"; done < "$dir/nodes"
  fi
  if [ -f "$dir/redis.procs" ]; then
    # Sentinels before the servers, so that none fails a stopped primary over.
    while read -r role port pid; do if [ "$role" = sentinel ]; then stop_pid "$pid"; fi; done < "$dir/redis.procs"
    while read -r role port pid; do if [ "$role" != sentinel ]; then stop_pid "$pid"; fi; done < "$dir/redis.procs"
  fi
  rm -f "$dir/nodes" "$dir/redis.pid" "$dir/redis.procs"
}

if [ "$1" = stop ]; then
  stop_all "$2"
  exit 0
fi

n=$1
dir=$2
[[ "$n" =~ ^[1-9][0-9]?$ ]] || usage
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"  # the sentinels chdir to their own directory
[ -d "$here/node_modules/aedes-cli" ] || { echo "start-cluster.sh: run 'npm ci' in $here first" >&2; exit 1; }
for program in redis-server redis-sentinel redis-cli; do
  command -v "$program" >/dev/null ||
    { echo "start-cluster.sh: needs $program (apt-get install redis-server redis-sentinel)" >&2; exit 1; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_until() {  # pid command...: until the command succeeds, at most 10 s, while pid lives
  local pid=$1 i
  shift
  for i in $(seq 200); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
redis() { local port=$1; shift; redis-cli -h 127.0.0.1 -p "$port" "$@" 2>/dev/null; }
replicas_online() { [ "$(redis "$1" info replication | tr -d '\r' | grep -c '^slave[0-9]*:.*state=online')" -eq 2 ]; }
sentinel_ready() {  # the primary, both replicas and both other sentinels known
  local info
  info="$(redis "$1" sentinel master "$name" | tr -d '\r' | paste -sd ' ')"
  [[ " $info " == *" num-slaves 2 "* && " $info " == *" num-other-sentinels 2 "* ]]
}

fail() { echo "start-cluster.sh: $*" >&2; stop_all "$dir"; exit 1; }

: > "$dir/nodes"
: > "$dir/redis.procs"
ports=()
for role in primary replica replica; do
  i=${#ports[@]}
  port=$(free_port)
  ports+=("$port")
  mkdir -p "$dir/redis$i"
  # No delay before a full sync: a replica (and a promoted one's replicas) is in
  # sync at once.
  args=(--bind 127.0.0.1 --port "$port" --save "" --appendonly no --repl-diskless-sync-delay 0 --dir "$dir/redis$i"
        --logfile "$dir/redis$i.log" --daemonize no)
  if [ "$role" = replica ]; then args+=(--replicaof 127.0.0.1 "${ports[0]}"); fi
  redis-server "${args[@]}" </dev/null >/dev/null 2>&1 &
  echo "$role $port $!" >> "$dir/redis.procs"
  if [ "$role" = primary ]; then echo "$!" > "$dir/redis.pid"; echo "$port" > "$dir/redis.port"; fi
  wait_until "$!" accepts "$port" || fail "redis-server did not start (see $dir/redis$i.log)"
done
wait_until "$(cat "$dir/redis.pid")" replicas_online "${ports[0]}" || fail "the replicas did not sync (see $dir/redis*.log)"

# Each sentinel is told of the others and of the replicas in its file (what it
# would learn itself within seconds), so that it can fail over at once.
sentinel_ports=()
for i in 1 2 3; do sentinel_ports+=("$(free_port)"); done
sentinels=""
for i in 1 2 3; do
  port=${sentinel_ports[$((i - 1))]}
  conf="$dir/sentinel$i.conf"
  {
    echo "bind 127.0.0.1"
    echo "port $port"
    echo "dir $dir"
    echo "logfile $dir/sentinel$i.log"
    printf 'sentinel myid %040d\n' "$i"
    echo "sentinel monitor $name 127.0.0.1 ${ports[0]} 2"
    echo "sentinel down-after-milliseconds $name 1000"
    echo "sentinel failover-timeout $name 5000"
    echo "sentinel parallel-syncs $name 1"
    echo "sentinel known-replica $name 127.0.0.1 ${ports[1]}"
    echo "sentinel known-replica $name 127.0.0.1 ${ports[2]}"
    for j in 1 2 3; do
      if [ "$j" = "$i" ]; then continue; fi
      printf 'sentinel known-sentinel %s 127.0.0.1 %s %040d\n' "$name" "${sentinel_ports[$((j - 1))]}" "$j"
    done
  } > "$conf"
  redis-sentinel "$conf" </dev/null >/dev/null 2>&1 &
  echo "sentinel $port $!" >> "$dir/redis.procs"
  sentinels+="${sentinels:+,}127.0.0.1:$port"
done
echo "$sentinels" > "$dir/sentinels"
while read -r role port pid; do
  if [ "$role" != sentinel ]; then continue; fi
  wait_until "$pid" sentinel_ready "$port" || fail "a sentinel did not get ready (see $dir/sentinel*.log)"
done < "$dir/redis.procs"

for i in $(seq "$n"); do
  port=$(free_port)
  AEDES_PORT=$port AEDES_ID="node$i" REDIS_SENTINELS="$sentinels" REDIS_NAME="$name" \
    node "$here/aedes-node.js" \
    </dev/null >"$dir/node$i.log" 2>&1 &
  echo "$port $!" >> "$dir/nodes"
done
while read -r port pid; do
  wait_until "$pid" accepts "$port" || fail "an Aedes node did not start (see $dir/node*.log)"
  echo "tcp://127.0.0.1:$port"
done < "$dir/nodes"
