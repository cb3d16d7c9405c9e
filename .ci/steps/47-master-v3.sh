#!/usr/bin/env bash
# The project's scripted 3.0 master control (tests/master/master_v3.py) against
# mission-agent --protocol 3.0 over a Mosquitto of its own on 127.0.0.1: every
# scenario of tests/master/scenarios_v3.py passes, and every message either way
# validates against the 3.0.0 schemas as published (found by vda5050_schemas,
# never copied into the project). A failing row fails the step.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages python3 python3-jsonschema python3-paho-mqtt mosquitto

schemas="$(vda5050_schemas)"
[ -f "$schemas/3.0.0/state.schema" ] || { echo "no 3.0.0 schemas in $schemas" >&2; exit 1; }

build="$ROOT/${BUILD_DIR:-build}"  # the tree make test built
[ -f "$build/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$JOBS" --target mission-agent

# The Debian interpreter, which the packages above are for (another python3 may
# come first on PATH).
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
timeout 120 "$python" "$ROOT/tests/master/master_v3.py" --agent "$build/tools/mission-agent" \
  --schemas "$schemas/3.0.0" --record "$work/record" | tee "$work/out.txt" || status=$?
if [ "$status" -ne 0 ]; then
  rm -rf "$build/master-v3-record" && cp -r "$work/record" "$build/master-v3-record" 2>/dev/null || true
  echo "the 3.0 master control failed (status $status); its messages are in $build/master-v3-record" >&2
  exit 1
fi
# Something was validated, and by the 3.0.0 schemas.
grep -q '^validated [1-9][0-9]* messages against 3.0.0, 0 failed$' "$work/out.txt" ||
  { echo "the 3.0 master control validated no message" >&2; exit 1; }
