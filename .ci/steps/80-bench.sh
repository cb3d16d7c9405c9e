#!/usr/bin/env bash
# Builds mission_bench and runs every benchmark once, briefly, to prove that each
# works and passes its own result checks. No timing is asserted; figures are printed.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"

ensure_packages libbenchmark-dev libtbb-dev libboost-dev libconcurrentqueue-dev

# The tree make test built, with the benchmarks added: its libraries and the suite are
# built already, so only the benchmarks' own units compile here, with make test's
# flags. No figure is asserted; `make bench` measures in a Release tree of its own.
dir="$ROOT/${BUILD_DIR:-build}"
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake -S . -B "$dir" -DMISSION_ADAPTERS_BUILD_BENCHMARKS=ON > /dev/null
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
