#!/usr/bin/env bash
# Fuzzes VDA5050Adapter::convert for a bounded time (FUZZ_SECONDS, default 60) with
# clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. Any finding
# (crash, sanitizer report, broken property, leak) fails the step. The fuzzer works on
# a temporary copy of the checked-in seed corpus, which is never modified.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages cmake clang libclang-rt-dev

FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
DIR="$ROOT/build-ci-fuzz"
t0=$(date +%s)
cmake -S "$ROOT" -B "$DIR" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMISSION_ADAPTERS_BUILD_FUZZERS=ON -DMISSION_ADAPTERS_SANITIZE= \
  -DMISSION_ADAPTERS_BUILD_TESTS=OFF -DMISSION_ADAPTERS_BUILD_SUITE=OFF \
  -DMISSION_ADAPTERS_BUILD_EXAMPLES=OFF -DMISSION_ADAPTERS_BUILD_TOOLS=OFF \
  -DMISSION_ADAPTERS_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$DIR" --parallel "$JOBS" --target vda5050_adapter_fuzzer

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$DIR/artifacts"
cp "$ROOT"/tests/fuzz/corpus/* "$work/corpus/"
seeds=$(find "$work/corpus" -type f | wc -l)

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
status=0
"$DIR/tests/fuzz/vda5050_adapter_fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$DIR/artifacts/" "$work/corpus" >"$DIR/fuzz.log" 2>&1 || status=$?

runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$DIR/fuzz.log" | grep -o '[0-9]*$' || echo '?')
rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$DIR/fuzz.log" | grep -o '[0-9]*$' || echo '?')
final=$(find "$work/corpus" -type f | wc -l)
if [ "$status" -ne 0 ]; then
  tail -n 60 "$DIR/fuzz.log" >&2
  echo "fuzzer finding (exit $status); reproducer in $DIR/artifacts/" >&2
  exit 1
fi
grep -E '^#[0-9]+[[:space:]]+DONE' "$DIR/fuzz.log" || true
echo "    fuzz: ${runs} executions in ${FUZZ_SECONDS} s (${rate}/s), corpus ${seeds} seeds -> ${final} inputs, no finding, $(( $(date +%s) - t0 )) s"
