#!/usr/bin/env bash
# Fleet smoke: mission-fleet with N = 10 vehicles (on the fleet host, each with its own
# MQTT session) on one Mosquitto, on two bridged ones and split over two independent ones
# (sharded); the master control and the floor on libmosquitto. The master control
# checks every state it gets back and the tool exits 1 on any failed check or anything
# lost; then every one of those states is validated against the standard's 2.0.0 state
# schema ($VDA5050_SCHEMAS or ../shared/vda5050/schemas beside the checkout or its
# origin) with python3-jsonschema. A few seconds; the idle measurement is left out.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages libmosquitto-dev mosquitto python3 python3-jsonschema

schemas="$(vda5050_schemas)"

build="$ROOT/${BUILD_DIR:-build}"  # the tree make test built
[ -f "$build/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$JOBS" --target mission-fleet

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
timeout 600 "$build/tools/mission-fleet" --vehicles 10 --orders 2 --min-samples 1 --edge-ms 100 --idle-seconds 0 \
  --config single,bridged,sharded --states "$work/states.jsonl"
python3 tools/vda5050_validate.py --schemas "$schemas/2.0.0" "$work/states.jsonl"
echo "    fleet smoke: $(wc -l < "$work/states.jsonl") states checked by the master control and against the schema"
# A mixed fleet: vehicle i speaks 2.0, 2.1 or 3.0 (i mod 3), each state validated
# against the schema of its own version.
timeout 600 "$build/tools/mission-fleet" --vehicles 12 --orders 2 --min-samples 1 --edge-ms 100 --idle-seconds 0 \
  --config single --protocols 2.0,2.1,3.0 --states "$work/mixed.jsonl"
python3 tools/vda5050_validate.py --schemas "$schemas/2.0.0" --own-version "$schemas" "$work/mixed.jsonl"
echo "    fleet smoke, mixed 2.0/2.1/3.0: $(wc -l < "$work/mixed.jsonl") states checked and validated by version"
