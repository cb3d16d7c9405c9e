#!/usr/bin/env bash
# Consumer test: install the library to a temporary prefix, then build and run the
# separate project tests/consumer against it through find_package and through
# pkg-config, and once more through add_subdirectory of the source tree, checking
# that no test, target or warning of ours leaks into the parent project.
source "$(dirname "$0")/../lib.sh"
ensure_packages cmake g++ pkg-config nlohmann-json3-dev python3

work="$ROOT/build-ci-consumer"
rm -rf "$work"
mkdir -p "$work"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

t0=$(date +%s%N)
ms() { echo $(( ($(date +%s%N) - t0) / 1000000 )); }

log "consumer: install to $prefix"
cmake -S "$ROOT" -B "$work/lib" -DCMAKE_BUILD_TYPE=Release \
  -DMISSION_ADAPTERS_BUILD_SUITE=OFF -DMISSION_ADAPTERS_BUILD_TESTS=OFF \
  -DMISSION_ADAPTERS_BUILD_EXAMPLES=OFF -DMISSION_ADAPTERS_BUILD_TOOLS=OFF >"$work/lib.log"
cmake --install "$work/lib" --prefix "$prefix" >>"$work/lib.log"
for f in share/cmake/mission_adapters/mission_adaptersConfig.cmake \
         share/cmake/mission_adapters/mission_adaptersConfigVersion.cmake \
         share/cmake/mission_adapters/mission_adaptersTargets.cmake \
         share/pkgconfig/mission_adapters.pc \
         include/mission_adapters/mission_adapters.hpp \
         include/mission_adapters/vda5050/vehicle.hpp; do
  [ -f "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
echo "    installed $(find "$prefix" -type f | wc -l) files ($(ms) ms)"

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

# The example robot program (its own driver) against the installed package, over
# standard streams for one order and a factsheetRequest: exit 0, every action
# FINISHED, the site's factsheet merged in, OFFLINE last.
if [ -f "$prefix/include/mission_adapters/vda5050/vehicle.hpp" ]; then
  log "consumer: examples/robot_program"
  robot="$work/robot_program"
  # No optimisation: it halves the build (about 10 s instead of 20 s on one core).
  cmake -S "$ROOT/examples/robot_program" -B "$robot" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$robot.configure.log" 2>&1 ||
    { cat "$robot.configure.log"; exit 1; }
  cmake --build "$robot" --parallel "$JOBS" >"$robot.build.log" 2>&1 || { cat "$robot.build.log"; exit 1; }
  timeout 60 "$robot/robot_program" --speed 10 --factsheet "$ROOT/examples/simulated_robot.factsheet.json" \
    <"$ROOT/examples/robot_program/session.jsonl" >"$robot.out.jsonl"
  python3 - "$robot.out.jsonl" <<'PY'
import json, sys
messages = [json.loads(line) for line in open(sys.argv[1])]
states = [m["payload"] for m in messages if m["topic"] == "state"]
factsheets = [m["payload"] for m in messages if m["topic"] == "factsheet"]
last = states[-1]
problems = []
if [a["actionStatus"] for a in last["actionStates"]] != ["FINISHED"] * 3:
    problems.append("actions not all FINISHED: %s" % last["actionStates"])
if last["lastNodeId"] != "station-1" or last["errors"]:
    problems.append("did not end at station-1 without errors: %s %s" % (last["lastNodeId"], last["errors"]))
if len(factsheets) != 2 or any(f["typeSpecification"]["seriesName"] != "acme C500 simulated carrier" for f in factsheets):
    problems.append("factsheets without the site's file: %d" % len(factsheets))
if messages[-1] != {"topic": "connection", "payload": dict(messages[-1]["payload"], connectionState="OFFLINE")}:
    problems.append("last message is not OFFLINE")
if problems:
    sys.exit("robot_program: " + "; ".join(problems))
print("    robot_program: %d messages, order done at %s" % (len(messages), last["lastNodeId"]))
PY
fi
PKG_CONFIG_PATH="$prefix/share/pkgconfig" consume pkgconfig
consume subdirectory -DMISSION_ADAPTERS_SOURCE_DIR="$ROOT"

# add_subdirectory must not register our tests with the parent's ctest.
tests=$(cd "$work/subdirectory" && ctest -N 2>/dev/null | sed -n 's/^Total Tests: //p')
if [ "${tests:-0}" != "0" ]; then
  echo "add_subdirectory leaked $tests tests into the parent project"
  exit 1
fi
echo "    consumer step: $(ms) ms"
