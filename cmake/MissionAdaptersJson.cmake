# mission_adapters::json: reads orders from and writes missions to JSON through
# nlohmann/json. Optional: without nlohmann_json it is skipped, and so are the
# tools that need it. The core target never depends on it.
find_package(nlohmann_json 3.2 QUIET)
if(NOT nlohmann_json_FOUND)
  message(STATUS "mission_adapters: nlohmann_json not found, mission_adapters::json is not defined "
                 "(install nlohmann-json3-dev)")
  return()
endif()

add_library(mission_adapters_json INTERFACE)
add_library(mission_adapters::json ALIAS mission_adapters_json)
target_link_libraries(mission_adapters_json INTERFACE
  mission_adapters::mission_adapters nlohmann_json::nlohmann_json)
set_target_properties(mission_adapters_json PROPERTIES EXPORT_NAME json)
