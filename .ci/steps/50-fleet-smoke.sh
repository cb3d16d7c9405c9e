#!/usr/bin/env bash
# Fleet smoke: mission-fleet with N = 10 vehicles (each a Vehicle with its own MQTT
# client) on one Mosquitto, on two bridged ones and split over two independent ones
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
