#!/usr/bin/env bash
# Validates VDA 5050 messages against the standard's own JSON schemas (2.0.0, read
# from $VDA5050_SCHEMAS or ../shared/vda5050/schemas beside the checkout or its origin,
# never copied into the project):
#  (a) the written orders and instant actions in tests/vda5050/messages/,
#  (b) what the codec writes for a set of records and for those messages read back,
#      2.0, 2.1 and 3.0 (its 3.0 samples against the 3.0.0 schemas as published),
#  (c) every message mission-agent publishes in the scripted sessions
#      tests/vda5050/sessions/*.jsonl (and v2.1/, v3.0/ in their versions), fed at
#      once and, through vda5050_agent_test, line by line as the test waits,
#  (d) every state the vehicle core gives after every step of recorded random
#      sequences (vda5050_vehicle_core_sequence_test --record; 2.0.0 and 2.1.0, then 3.0.0).
# A 2.1.0 or 3.0.0 message is checked against its own version's schemas instead. Any message that fails,
# and any session that does not end with exit status 0, fails the step.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages python3 python3-jsonschema

schemas="$(vda5050_schemas)"

build="$ROOT/${BUILD_DIR:-build}"  # the tree make test built
[ -f "$build/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$JOBS" --target vda5050_codec_samples vda5050_vehicle_core_sequence_test

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$build/tests/vda5050/vda5050_codec_samples" "$ROOT/tests/vda5050/messages" "$work/codec"
mkdir -p "$work/sequences"
"$build/tests/vda5050/vda5050_vehicle_core_sequence_test" --record "$work/sequences/states.jsonl" --seeds 200

shopt -s nullglob
sessions=("$ROOT"/tests/vda5050/sessions/*.jsonl)
if [ "${#sessions[@]}" -eq 0 ]; then
  echo "    no session files in tests/vda5050/sessions/ yet: mission-agent output not validated"
else
  cmake --build "$build" --parallel "$JOBS" --target mission-agent
  mkdir -p "$work/sessions"
  for session in "${sessions[@]}"; do
    name="$(basename "$session" .jsonl)"
    out="$work/sessions/$name.jsonl"
    status=0
    timeout 120 "$build/tools/mission-agent" --stdio --edge-ms 20 --visualization-ms 10 --exit-on-eof --manufacturer acme --serial ci-1 \
      <"$session" >"$out" 2>"$work/sessions/$name.stderr" || status=$?
    if [ "$status" -ne 0 ]; then
      cat "$work/sessions/$name.stderr" >&2
      echo "mission-agent exited with $status on session $name" >&2
      exit 1
    fi
    if [ ! -s "$out" ]; then
      echo "mission-agent published nothing on session $name" >&2
      exit 1
    fi
    echo "    session $name: $(wc -l <"$out") messages published"
  done
fi

# 2.1 sessions (tests/vda5050/sessions/v2.1/): the agent configured for 2.1 with a map
# directory; their messages carry "2.1.0" and are validated against the 2.1.0 schemas.
sessions21=("$ROOT"/tests/vda5050/sessions/v2.1/*.jsonl)
if [ "${#sessions21[@]}" -gt 0 ]; then
  if ! "$build/tools/mission-agent" --help 2>&1 | grep -q -- '--protocol'; then
    echo "    mission-agent has no --protocol option yet: 2.1 sessions not run"
  else
    mkdir -p "$work/sessions"
    for session in "${sessions21[@]}"; do
      name="v2.1-$(basename "$session" .jsonl)"
      out="$work/sessions/$name.jsonl"
      status=0
      timeout 120 "$build/tools/mission-agent" --stdio --edge-ms 20 --visualization-ms 10 --exit-on-eof --manufacturer acme --serial ci-1 \
        --protocol 2.1 --map-dir "$work/maps-$name" <"$session" >"$out" 2>"$work/sessions/$name.stderr" || status=$?
      if [ "$status" -ne 0 ] || [ ! -s "$out" ]; then
        cat "$work/sessions/$name.stderr" >&2
        echo "mission-agent exited with $status (or published nothing) on session $name" >&2
        exit 1
      fi
      if grep -q '"version":"2.0' "$out"; then
        echo "session $name: a message not written as 2.1" >&2
        exit 1
      fi
      echo "    session $name: $(wc -l <"$out") messages published"
    done
    sessions+=("${sessions21[@]}")
  fi
fi

# 3.0 sessions (tests/vda5050/sessions/v3.0/): the agent configured for 3.0, each order
# driven to its end (no --exit-on-eof); every message is validated against the 3.0.0
# schemas as published.
sessions30=("$ROOT"/tests/vda5050/sessions/v3.0/*.jsonl)
if [ "${#sessions30[@]}" -gt 0 ]; then
  mkdir -p "$work/sessions"
  for session in "${sessions30[@]}"; do
    name="v3.0-$(basename "$session" .jsonl)"
    out="$work/sessions/$name.jsonl"
    status=0
    timeout 120 "$build/tools/mission-agent" --stdio --edge-ms 20 --visualization-ms 10 --manufacturer acme --serial ci-1 \
      --protocol 3.0 --map-dir "$work/maps-$name" <"$session" >"$out" 2>"$work/sessions/$name.stderr" || status=$?
    if [ "$status" -ne 0 ] || [ ! -s "$out" ]; then
      cat "$work/sessions/$name.stderr" >&2
      echo "mission-agent exited with $status (or published nothing) on session $name" >&2
      exit 1
    fi
    if grep -v -q '"version":"3.0.0"' "$out"; then
      echo "session $name: a message not written as 3.0.0" >&2
      exit 1
    fi
    echo "    session $name: $(wc -l <"$out") messages published"
  done
  sessions+=("${sessions30[@]}")
fi

# The same sessions as the agent test plays them, each line once the state it waits
# for was published (so a 3.0 session shows its RETRIABLE, SINGLE and cancel states).
if [ -n "${sessions[*]:-}" ]; then
  cmake --build "$build" --parallel "$JOBS" --target vda5050_agent_test
  mkdir -p "$work/sessions/played"
  MISSION_AGENT_SESSION_OUT="$work/sessions/played" "$build/tests/vda5050/vda5050_agent_test" \
    --gtest_filter=AgentSession.ScriptedSessionsGiveTheExpectedSequenceOfStates >"$work/played.log" 2>&1 ||
    { cat "$work/played.log" >&2; echo "the agent test failed replaying the sessions" >&2; exit 1; }
  echo "    sessions played with their waits: $(cat "$work/sessions/played"/*.jsonl | wc -l) messages"
fi

[ -f "$schemas/3.0.0/order.schema" ] || { echo "no 3.0.0 schemas in $schemas" >&2; exit 1; }
python3 "$ROOT/tools/vda5050_validate.py" --schemas "$schemas/2.0.0" --own-version "$schemas" \
  "$ROOT/tests/vda5050/messages" "$work/codec" "$work/sequences" ${sessions:+"$work/sessions"} | tee "$work/validated.txt"
# The codec's 3.0 samples must have been among them.
if ! grep -q '^against .*3\.0\.0: [1-9]' "$work/validated.txt"; then
  echo "no 3.0.0 message was validated: the codec's 3.0 samples are missing" >&2
  exit 1
fi
