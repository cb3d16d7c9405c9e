#!/usr/bin/env bash
# Fleet view in a browser: Debian's chromium driven by npm puppeteer-core against a
# simulated fleet (Mosquitto serving the page on its websockets listener, 20 2.0
# mission-agent vehicles beside a 2.1 and a 3.0 one, the master control, then 1,000
# simulated vehicles of one client), all on free loopback ports, started and stopped by
# the test. The instant actions the page sends are validated with
# tools/vda5050_validate.py against the schemas of the version each names (2.0.0, and
# 2.1.0 and 3.0.0 from beside it).
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages mosquitto chromium nodejs python3 python3-jsonschema libmosquitto-dev
command -v npm >/dev/null || ensure_packages npm

schemas="$(vda5050_schemas)"

build="$ROOT/${BUILD_DIR:-build}"  # the tree make test built
[ -f "$build/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$JOBS" --target mission-agent

(cd tools/fleet-view && npm ci --no-audit --no-fund --loglevel=error)
MISSION_AGENT="$build/tools/mission-agent" timeout 180 node tools/fleet-view/test/browser-test.js --schemas "$schemas/2.0.0"
