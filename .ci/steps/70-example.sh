#!/usr/bin/env bash
# Builds examples/simulated_robot and examples/vda5050_vehicle and runs each: it must
# end on its own, well within the timeout, with exit status 0. Their timelines are
# printed for the log.
source "$(dirname "$0")/../lib.sh"
ensure_packages cmake g++

# The tree make test built, when there is one; else a build of the examples alone.
build="$ROOT/${BUILD_DIR:-build}"
t0=$(date +%s%N)
ms() { echo $(( ($(date +%s%N) - t0) / 1000000 )); }

log "example: build simulated_robot and vda5050_vehicle"
if [ ! -f "$build/CMakeCache.txt" ]; then
  build="$ROOT/build-ci-example"
  mkdir -p "$build"
  cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DMISSION_ADAPTERS_BUILD_SUITE=OFF -DMISSION_ADAPTERS_BUILD_TESTS=OFF \
    -DMISSION_ADAPTERS_BUILD_TOOLS=OFF -DMISSION_ADAPTERS_BUILD_EXAMPLES=ON >"$build/ci.log"
fi
cmake --build "$build" --parallel "$JOBS" --target simulated_robot vda5050_vehicle >"$build/ci-example.log" 2>&1 || { cat "$build/ci-example.log"; exit 1; }
echo "    built ($(ms) ms)"

for example in simulated_robot vda5050_vehicle; do
  log "example: run $example"
  run_start=$(date +%s%N)
  status=0
  timeout 30 "$build/examples/$example" || status=$?
  echo "    $example: exit status $status, $(( ($(date +%s%N) - run_start) / 1000000 )) ms"
  if [ "$status" -ne 0 ]; then
    echo "$example must end on its own with exit status 0 (124 means it hit the timeout)"
    exit 1
  fi
done
