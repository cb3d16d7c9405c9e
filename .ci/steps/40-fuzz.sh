#!/usr/bin/env bash
# Fuzzes for a bounded time with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer:
#  - VDA5050Adapter::convert (FUZZ_SECONDS, default 30), seeds in tests/fuzz/corpus/;
#  - the VDA 5050 order reader (ORDER_FUZZ_SECONDS, default 20), seeded with the written
#    orders of tests/vda5050/messages/order/ and the tokens of tests/fuzz/vda5050_order.dict;
#  - the vehicle's acceptance logic (VEHICLE_FUZZ_SECONDS, default 20), seeds in
#    tests/fuzz/vehicle_corpus/: any bytes as an order or instant actions give a state or an error;
#  - mission-agent's --stdio input lines (STDIO_FUZZ_SECONDS, default 10), seeds in
#    tests/fuzz/stdio_corpus/: any bytes cut into capped lines, each applied to a vehicle.
#  - every reader under 2.1 and 3.0 (READER21_FUZZ_SECONDS, default 15), seeds in tests/fuzz/reader_21_corpus/,
#    tokens in tests/fuzz/vda5050_21.dict.
# Any finding (crash, sanitizer report, broken property, leak) fails the step. Each
# fuzzer works on a temporary copy of its seeds, which are never modified.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages cmake clang libclang-rt-dev

FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
ORDER_FUZZ_SECONDS="${ORDER_FUZZ_SECONDS:-20}"
VEHICLE_FUZZ_SECONDS="${VEHICLE_FUZZ_SECONDS:-20}"
STDIO_FUZZ_SECONDS="${STDIO_FUZZ_SECONDS:-10}"
READER21_FUZZ_SECONDS="${READER21_FUZZ_SECONDS:-15}"
DIR="$ROOT/build-ci-fuzz"
cmake -S "$ROOT" -B "$DIR" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMISSION_ADAPTERS_BUILD_FUZZERS=ON -DMISSION_ADAPTERS_SANITIZE= \
  -DMISSION_ADAPTERS_BUILD_TESTS=OFF -DMISSION_ADAPTERS_BUILD_SUITE=OFF \
  -DMISSION_ADAPTERS_BUILD_EXAMPLES=OFF -DMISSION_ADAPTERS_BUILD_TOOLS=OFF \
  -DMISSION_ADAPTERS_BUILD_BENCHMARKS=OFF >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$DIR/artifacts"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

# All five built in one build (one translation unit each: built one by one, they
# would leave a core idle), then run side by side, at most $JOBS at a time: libFuzzer
# runs on one thread, so each still has a core for its whole time.
fuzzers=(vda5050_adapter_fuzzer vda5050_order_reader_fuzzer vehicle_fuzzer stdio_line_fuzzer
  vda5050_reader_21_fuzzer)
t0=$(date +%s)
cmake --build "$DIR" --parallel "$JOBS" --target "${fuzzers[@]}"
echo "    built ${#fuzzers[@]} fuzzers, $(( $(date +%s) - t0 )) s"

# fuzz NAME SECONDS SEED_DIR [libFuzzer options...]: runs one fuzzer, writes its
# summary to $work/NAME.result and its exit status to $work/NAME.status.
fuzz() {
  local name="$1" seconds="$2" seeds="$3"
  shift 3
  local t0 corpus log status=0
  t0=$(date +%s)
  corpus="$work/$name"
  log="$DIR/$name.log"
  mkdir -p "$corpus"
  find "$seeds" -maxdepth 1 -type f -exec cp {} "$corpus/" \;
  local first
  first=$(find "$corpus" -type f | wc -l)
  "$DIR/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$DIR/artifacts/$name-" "$@" "$corpus" >"$log" 2>&1 || status=$?
  local runs rate final
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  final=$(find "$corpus" -type f | wc -l)
  {
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
    echo "    $name: ${runs} executions in ${seconds} s (${rate}/s), corpus ${first} seeds -> ${final} inputs," \
      "$( [ "$status" -eq 0 ] && echo 'no finding' || echo "FINDING (exit $status)"), $(( $(date +%s) - t0 )) s"
  } >"$work/$name.result"
  echo "$status" >"$work/$name.status"
}

# Runs `fuzz "$@"` in the background once fewer than $JOBS are running.
running=0
launch() {
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz "$@" &
  running=$((running + 1))
}

# Longest first, so the lanes end close together.
launch vda5050_adapter_fuzzer "$FUZZ_SECONDS" "$ROOT/tests/fuzz/corpus"
launch vda5050_order_reader_fuzzer "$ORDER_FUZZ_SECONDS" "$ROOT/tests/vda5050/messages/order" \
  -dict="$ROOT/tests/fuzz/vda5050_order.dict"
launch vehicle_fuzzer "$VEHICLE_FUZZ_SECONDS" "$ROOT/tests/fuzz/vehicle_corpus"
launch vda5050_reader_21_fuzzer "$READER21_FUZZ_SECONDS" "$ROOT/tests/fuzz/reader_21_corpus" \
  -dict="$ROOT/tests/fuzz/vda5050_21.dict"
launch stdio_line_fuzzer "$STDIO_FUZZ_SECONDS" "$ROOT/tests/fuzz/stdio_corpus" -dict="$ROOT/tests/fuzz/vda5050_order.dict"
wait

failed=0
for name in "${fuzzers[@]}"; do
  status="$(cat "$work/$name.status" 2>/dev/null || echo missing)"
  cat "$work/$name.result" 2>/dev/null || true
  if [ "$status" != 0 ]; then
    tail -n 60 "$DIR/$name.log" >&2
    echo "$name: fuzzer finding (exit $status); reproducer in $DIR/artifacts/" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ]
