#!/usr/bin/env bash
# Builds mission_bench and runs every benchmark once, briefly, to prove that each
# works and passes its own result checks. No timing is asserted; figures are printed.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"

ensure_packages libbenchmark-dev libtbb-dev libboost-dev libconcurrentqueue-dev

dir="$ROOT/build-ci-bench"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DMISSION_ADAPTERS_BUILD_BENCHMARKS=ON \
  -DMISSION_ADAPTERS_BUILD_TESTS=OFF > /dev/null
cmake --build "$dir" --parallel "$JOBS" --target mission_bench

# One repetition, minimal time per benchmark; a benchmark whose result check fails
# reports an error, and that fails the step.
out="$dir/bench-smoke.json"
"$dir/bench/mission_bench" --benchmark_min_time=0.001 --benchmark_repetitions=1 \
  --benchmark_out="$out" --benchmark_out_format=json
if grep -q '"error_occurred": true' "$out"; then
  echo "a benchmark failed its own result check" >&2
  exit 1
fi
