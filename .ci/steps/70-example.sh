#!/usr/bin/env bash
# Builds examples/simulated_robot and runs it: it must end on its own, well within
# the timeout, with exit status 0. Its timeline is printed for the log.
source "$(dirname "$0")/../lib.sh"
ensure_packages cmake g++

build="$ROOT/build-ci-example"
t0=$(date +%s%N)
ms() { echo $(( ($(date +%s%N) - t0) / 1000000 )); }

log "example: build simulated_robot"
mkdir -p "$build"
cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DMISSION_ADAPTERS_BUILD_SUITE=OFF -DMISSION_ADAPTERS_BUILD_TESTS=OFF \
  -DMISSION_ADAPTERS_BUILD_TOOLS=OFF -DMISSION_ADAPTERS_BUILD_EXAMPLES=ON >"$build/ci.log"
cmake --build "$build" --parallel "$JOBS" --target simulated_robot >>"$build/ci.log" 2>&1 || { cat "$build/ci.log"; exit 1; }
echo "    built ($(ms) ms)"

log "example: run simulated_robot"
run_start=$(date +%s%N)
status=0
timeout 30 "$build/examples/simulated_robot" || status=$?
echo "    simulated_robot: exit status $status, $(( ($(date +%s%N) - run_start) / 1000000 )) ms"
if [ "$status" -ne 0 ]; then
  echo "simulated_robot must end on its own with exit status 0 (124 means it hit the timeout)"
  exit 1
fi
