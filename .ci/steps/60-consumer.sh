#!/usr/bin/env bash
# Consumer test: install the library to a temporary prefix, then build and run the
# separate project tests/consumer against it through find_package and through
# pkg-config, and once more through add_subdirectory of the source tree, checking
# that no test, target or warning of ours leaks into the parent project.
source "$(dirname "$0")/../lib.sh"
ensure_packages cmake g++ pkg-config nlohmann-json3-dev python3 libmosquitto-dev

work="$ROOT/build-ci-consumer"
rm -rf "$work"
mkdir -p "$work"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

t0=$(date +%s%N)
ms() { echo $(( ($(date +%s%N) - t0) / 1000000 )); }

log "consumer: install to $prefix"
# Installed from the tree make test built (the tools and the agent library are in
# it, up to date), so the step compiles only the consumers.
build="$ROOT/${BUILD_DIR:-build}"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$work/lib.log"
cmake --build "$build" --parallel "$JOBS" --target mission-agent mission-plan >>"$work/lib.log" 2>&1 ||
  { cat "$work/lib.log"; exit 1; }
cmake --install "$build" --prefix "$prefix" >>"$work/lib.log"
for f in share/cmake/mission_adapters/mission_adaptersConfig.cmake \
         share/cmake/mission_adapters/mission_adaptersConfigVersion.cmake \
         share/cmake/mission_adapters/mission_adaptersTargets.cmake \
         share/pkgconfig/mission_adapters.pc \
         include/mission_adapters/mission_adapters.hpp \
         include/mission_adapters/vda5050/vehicle.hpp \
         include/mission_adapters/agent/run_agent.hpp; do
  [ -f "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
if [ -f "$prefix/include/mission_adapters/mqtt/client.hpp" ]; then
  [ -f "$prefix/include/mission_adapters/mqtt/vehicle_link.hpp" ] ||
    { echo "missing after install: include/mission_adapters/mqtt/vehicle_link.hpp"; exit 1; }
fi
[ -x "$prefix/bin/mission-agent" ] || { echo "missing after install: bin/mission-agent"; exit 1; }
"$prefix/bin/mission-agent" --help >"$work/agent-help.txt"
grep -q "^usage: mission-agent --stdio" "$work/agent-help.txt" ||
  { cat "$work/agent-help.txt"; echo "installed mission-agent --help does not print its usage"; exit 1; }
echo "    installed $(find "$prefix" -type f | wc -l) files, mission-agent --help works ($(ms) ms)"

# Configures, builds and runs the consumer in one mode; extra arguments go to cmake.
consume() {
  local mode="$1"
  shift
  local dir="$work/$mode"
  log "consumer: $mode"
  cmake -S "$ROOT/tests/consumer" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCONSUME="$mode" "$@" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  if grep -qi "warning" "$dir.configure.log"; then
    cat "$dir.configure.log"
    echo "configuring the consumer ($mode) printed a warning"
    exit 1
  fi
  grep "consumer:" "$dir.configure.log" || true
  cmake --build "$dir" --parallel "$JOBS" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; exit 1; }
  "$dir/app"
  local app
  for app in json_app vda5050_app mqtt_app; do
    if [ -x "$dir/$app" ]; then "$dir/$app"; fi
  done
  echo "    ($mode done at $(ms) ms)"
}

consume package -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF

# The example robot program (its own driver in run_agent) against the installed
# package, on a real Mosquitto for one order: started on a free loopback port,
# the order and a factsheetRequest sent with mosquitto_pub, everything the
# vehicle publishes read with mosquitto_sub; all three stopped by their pids.
if [ -f "$prefix/include/mission_adapters/mqtt/vehicle_link.hpp" ]; then
  ensure_packages mosquitto mosquitto-clients
  log "consumer: examples/robot_program on Mosquitto"
  robot="$work/robot_program"
  # No optimisation: it halves the build.
  cmake -S "$ROOT/examples/robot_program" -B "$robot" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$robot.configure.log" 2>&1 ||
    { cat "$robot.configure.log"; exit 1; }
  cmake --build "$robot" --parallel "$JOBS" >"$robot.build.log" 2>&1 || { cat "$robot.build.log"; exit 1; }
  # The example's driver keeps the driver contract (no broker needed; about 20 s of
  # waiting on the robot, so beside the session below).
  "$robot/robot_program" --check-driver >"$robot.check.txt" 2>&1 &
  check_pid=$!

  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
  pids=()
  stop_all() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    pids=()
  }
  trap 'stop_all; kill "$check_pid" 2>/dev/null || true; rm -rf "$prefix"' EXIT
  /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -t probe -n 2>/dev/null && break
    sleep 0.05
  done
  base="uagv/v2/acme/r2"
  mosquitto_sub -h 127.0.0.1 -p "$port" -v -t "$base/#" >"$robot.out.txt" 2>"$robot.sub.log" &
  pids+=($!)
  "$robot/robot_program" --broker "tcp://127.0.0.1:$port" --manufacturer acme --serial r2 \
    --driver-option speed=10 --factsheet "$ROOT/examples/simulated_robot.factsheet.json" \
    </dev/null 2>"$robot.log" &
  robot_pid=$!
  pids+=("$robot_pid")
  # Waits up to $2 seconds for python condition $1 over the lines read so far.
  await() {
    python3 - "$robot.out.txt" "$1" "$2" <<'PY'
import json, sys, time
path, condition, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
def messages():
    out = []
    for line in open(path):
        topic, _, payload = line.rstrip("\n").partition(" ")
        try:
            out.append((topic.rsplit("/", 1)[-1], json.loads(payload)))
        except ValueError:
            pass
    return out
end = time.time() + limit
while True:
    m = messages()
    states = [p for t, p in m if t == "state"]
    connections = [p["connectionState"] for t, p in m if t == "connection"]
    factsheets = [p for t, p in m if t == "factsheet"]
    if eval(condition):
        break
    if time.time() > end:
        sys.exit("robot_program: no '%s' within %s s; %d messages" % (condition, limit, len(m)))
    time.sleep(0.05)
PY
  }
  await '"ONLINE" in connections and states' 10
  python3 - "$ROOT/examples/robot_program/session.jsonl" "$work" <<'PY'
import json, sys
# The order without its horizon, so that once done the state lists no node at all.
for line in open(sys.argv[1]):
    m = json.loads(line)
    p = m["payload"]
    if m["topic"] == "order":
        p["nodes"] = [n for n in p["nodes"] if n["released"]]
        p["edges"] = [e for e in p["edges"] if e["released"]]
    open("%s/%s.json" % (sys.argv[2], m["topic"]), "w").write(json.dumps(p))
PY
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$base/order" -f "$work/order.json"
  await 'any(s["orderId"] == "pallet-42" and not s["nodeStates"] and not s["edgeStates"] and len(s["actionStates"]) == 2 and all(a["actionStatus"] == "FINISHED" for a in s["actionStates"]) for s in states)' 30
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$base/instantActions" -f "$work/instantActions.json"
  await 'any(f["typeSpecification"]["seriesName"] == "acme C500 simulated carrier" for f in factsheets)' 10
  kill -TERM "$robot_pid"
  status=0
  wait "$robot_pid" || status=$?
  [ "$status" = 0 ] || { cat "$robot.log"; echo "robot_program exited with $status after SIGTERM"; exit 1; }
  await 'connections[-1:] == ["OFFLINE"]' 5
  stop_all
  python3 - "$robot.out.txt" <<'PY'
import json, sys
states = [json.loads(l.split(" ", 1)[1]) for l in open(sys.argv[1]) if l.split(" ", 1)[0].endswith("/state")]
done = [s for s in states if s["orderId"] == "pallet-42" and not s["nodeStates"]][-1]
problems = []
if done["lastNodeId"] != "station-1" or done["errors"]:
    problems.append("did not end at station-1 without errors: %s %s" % (done["lastNodeId"], done["errors"]))
if problems:
    sys.exit("robot_program: " + "; ".join(problems))
print("    robot_program on Mosquitto: %d states, order pallet-42 done at %s, OFFLINE after SIGTERM"
      % (len(states), done["lastNodeId"]))
PY
  for line in "info: connected to tcp://127.0.0.1:$port" "info: order 'pallet-42' (update 0) accepted" \
              "info: exit 0"; do
    grep -qF "$line" "$robot.log" || { cat "$robot.log"; echo "robot_program did not log '$line'"; exit 1; }
  done
  status=0
  wait "$check_pid" || status=$?
  [ "$status" = 0 ] ||
    { cat "$robot.check.txt"; echo "robot_program --check-driver: the example's driver breaks the contract"; exit 1; }
  echo "    robot_program --check-driver: $(grep -E '^the driver' "$robot.check.txt")"
fi
PKG_CONFIG_PATH="$prefix/share/pkgconfig" consume pkgconfig
# The compiled vda5050 layer through its own pkg-config file, where it was installed.
if compgen -G "$prefix/lib*/libmission_adapters_vda5050.a" >/dev/null; then
  [ -x "$work/pkgconfig/vda5050_app" ] ||
    { echo "the vda5050 layer was installed but not found through pkg-config (mission_adapters_vda5050.pc)"; exit 1; }
fi
consume subdirectory -DMISSION_ADAPTERS_SOURCE_DIR="$ROOT"

# add_subdirectory must not register our tests with the parent's ctest.
tests=$(cd "$work/subdirectory" && ctest -N 2>/dev/null | sed -n 's/^Total Tests: //p')
if [ "${tests:-0}" != "0" ]; then
  echo "add_subdirectory leaked $tests tests into the parent project"
  exit 1
fi
echo "    consumer step: $(ms) ms"
