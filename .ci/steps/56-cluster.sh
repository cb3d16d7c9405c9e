#!/usr/bin/env bash
# Failover on a clustered broker (ctest label cluster): three Aedes nodes over Redis
# under Sentinel, all on loopback. A vehicle's node killed mid-order, the takeover
# race 40 times, and a fleet's faults: a node killed, then the Redis primary, with
# orders under way. Aedes and its Redis back ends come from tests/cluster's lock
# file; `npm ci` applies the project's fix to Aedes (tests/cluster/aedes-will.patch).
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages redis-server redis-sentinel patch nodejs mosquitto libmosquitto-dev pkg-config python3-jsonschema
# npm from Debian only where none is on PATH (a Node.js from elsewhere brings its own).
command -v npm >/dev/null || ensure_packages npm
VDA5050_SCHEMAS="$(vda5050_schemas)"
export VDA5050_SCHEMAS

(cd tests/cluster && npm ci --no-audit --no-fund --loglevel=error)
build="$ROOT/${BUILD_DIR:-build}"
cmake -S "$ROOT" -B "$build" -DMISSION_ADAPTERS_CLUSTER_TESTS=ON >/dev/null
cmake --build "$build" --parallel "$JOBS" --target cluster_failover_test
(cd "$build" && ctest --output-on-failure --no-tests=error -L cluster)
