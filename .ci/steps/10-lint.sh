#!/usr/bin/env bash
# Lint: every tracked C++ file follows .clang-format, and the library headers pass
# .clang-tidy (through one translation unit that includes all of them).
source "$(dirname "$0")/../lib.sh"
ensure_packages clang-format clang-tidy
cd "$ROOT"

t0=$(date +%s%N)
ms() { echo $(( ($(date +%s%N) - t0) / 1000000 )); }

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
log "clang-format: ${#sources[@]} files"
clang-format --version
clang-format --dry-run -Werror "${sources[@]}"
echo "    clang-format clean ($(ms) ms)"

# One translation unit for the core headers and, when their dependencies are
# installed, one for the JSON bridge, one for the VDA 5050 layer and one for the
# MQTT session, loop and client; they run side by side.
work="$ROOT/build-ci-lint"
rm -rf "$work"
mkdir -p "$work"
echo '#include "mission_adapters/mission_adapters.hpp"' >"$work/core_headers.cpp"
if [ -f include/mission_adapters/json.hpp ] &&
  echo '#include <nlohmann/json.hpp>' | c++ -std=c++17 -fsyntax-only -x c++ - 2>/dev/null; then
  echo '#include "mission_adapters/json.hpp"' >"$work/json_header.cpp"
  printf '#include "mission_adapters/vda5050/%s.hpp"
' messages codec transport driver simulated_driver vehicle \
    factsheet_config factsheet_builder version_rules maps vehicle_core vehicle_maps \
    core/acceptance core/action_table core/actions core/config core/decisions core/errors core/numbers \
    core/order_progress core/pause_state core/readings core/safety_net core/timers \
    shell/inbound shell/outbound shell/inline_plan host/hosted_vehicle sim_robot >"$work/vda5050_headers.cpp"
  printf '#include "mission_adapters/agent/%s.hpp"
' run_agent check_driver log transport stdio mqtt_options >"$work/agent_headers.cpp"
  if echo '#include <curl/curl.h>' | c++ -std=c++17 -fsyntax-only -x c++ - 2>/dev/null; then
    echo '#include "mission_adapters/vda5050/map_download.hpp"' >"$work/vda5050_maps_header.cpp"
  fi
fi
if echo '#include <mosquitto.h>' | c++ -std=c++17 -fsyntax-only -x c++ - 2>/dev/null; then
  printf '#include "mission_adapters/mqtt/%s.hpp"
' options address backoff attempt session loop client \
    >"$work/mqtt_header.cpp"
  if [ -f "$work/vda5050_headers.cpp" ]; then
    echo '#include "mission_adapters/mqtt/vehicle_link.hpp"' >>"$work/mqtt_header.cpp"
    echo '#include "mission_adapters/vda5050/host/fleet_host.hpp"' >>"$work/mqtt_header.cpp"
  fi
fi
# The codec's, the vehicle core's, Vehicle's and SimulatedDriver's definitions are
# compiled in the vda5050 library (src/vda5050/codec, src/vda5050/core, vehicle.cpp,
# simulated_driver.cpp): one unit here, so their headers are parsed once.
if [ -f "$work/vda5050_headers.cpp" ]; then
  for source in src/vda5050/codec/*.cpp src/vda5050/core/*.cpp src/vda5050/vehicle.cpp src/vda5050/simulated_driver.cpp; do printf '#include "%s"  // NOLINT(bugprone-suspicious-include)\n' "$ROOT/$source"; done >"$work/vda5050_core_sources.cpp"
fi
log "clang-tidy: $(cd "$work" && echo *.cpp)"
clang-tidy --version | grep -i version
tidy() {
  local log="$work/$(basename "$1").log"
  clang-tidy --quiet --config-file="$ROOT/.clang-tidy" \
    --header-filter='(include/(mission_adapters|robot_protocol_msgs|robot_geometry_msgs)|src/vda5050)/' \
    "$1" -- -std=c++17 -I"$ROOT/include" >"$log" 2>&1 ||
    { cat "$log"; echo "clang-tidy found problems in $1 or its headers"; return 1; }
}
export -f tidy
export ROOT work
printf '%s\n' "$work"/*.cpp | xargs -P "$JOBS" -I{} bash -c 'tidy "$1"' _ {}
echo "    clang-tidy clean ($(ms) ms)"
