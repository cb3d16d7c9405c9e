#!/usr/bin/env bash
# The files examples/ ships, against the standard's schemas:
#  - examples/order.json (2.0.0 order schema) and examples/session.jsonl, whose lines
#    validate and which mission-agent --stdio runs to exit status 0, each message it
#    publishes validated too;
#  - examples/simulated_robot.factsheet.json as written and what merge_factsheet makes
#    of it with a vehicle's parts (2.0.0 and 2.1.0 factsheet schemas);
#  - tests/vda5050/factsheets/broken.factsheet.json, which must be refused by the
#    schema and by load_factsheet_file, each naming the bad value.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages python3 python3-jsonschema

schemas="$(vda5050_schemas)"
build="$ROOT/${BUILD_DIR:-build}"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$JOBS" --target vda5050_factsheet_samples mission-agent

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
samples="$build/tests/vda5050/vda5050_factsheet_samples"
parts="$ROOT/tests/vda5050/factsheets/vehicle_parts.json"
broken="$ROOT/tests/vda5050/factsheets/broken.factsheet.json"

"$samples" "$ROOT/examples/simulated_robot.factsheet.json" "$parts" "$work/good"
mkdir -p "$work/good/example/factsheet" "$work/bad/factsheet"
cp "$ROOT/examples/simulated_robot.factsheet.json" "$work/good/example/factsheet/"
for version in 2.0.0 2.1.0; do
  python3 "$ROOT/tools/vda5050_validate.py" --schemas "$schemas/$version" "$work/good"
done

mkdir -p "$work/good/example/order"
cp "$ROOT/examples/order.json" "$work/good/example/order/"
timeout 60 "$build/tools/mission-agent" --stdio --edge-ms 20 --manufacturer acme --serial r2 \
  <"$ROOT/examples/session.jsonl" >"$work/good/session.out.jsonl"
python3 "$ROOT/tools/vda5050_validate.py" --schemas "$schemas/2.0.0" "$ROOT/examples/session.jsonl" \
  "$work/good/session.out.jsonl" "$work/good/example/order"

cp "$broken" "$work/bad/factsheet/"
if python3 "$ROOT/tools/vda5050_validate.py" --schemas "$schemas/2.0.0" "$work/bad" >"$work/bad.out"; then
  echo "the schema accepted $broken" >&2
  exit 1
fi
# One failure, the deliberate one: the rest of the file is valid.
grep -q 'physicalParameters.speedMax' "$work/bad.out" && grep -q 'validated 1 messages, 1 failed' "$work/bad.out" ||
  { cat "$work/bad.out" >&2; exit 1; }
if "$samples" "$broken" "$parts" "$work/refused" 2>"$work/refused.err"; then
  echo "load_factsheet_file accepted $broken" >&2
  exit 1
fi
grep -q 'physicalParameters.speedMax: expected a number' "$work/refused.err" || { cat "$work/refused.err" >&2; exit 1; }
echo "    broken factsheet refused by the schema and by load_factsheet_file: $(cat "$work/refused.err")"
