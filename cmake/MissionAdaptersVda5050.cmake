# mission_adapters::vda5050: VDA 5050 2.0 messages, codec and the vehicle's protocol
# logic over the core. Optional: needs nlohmann_json, like mission_adapters::json;
# the core target never depends on it.
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json 3.2 QUIET)
endif()
if(NOT nlohmann_json_FOUND AND NOT TARGET nlohmann_json::nlohmann_json)
  message(STATUS "mission_adapters: nlohmann_json not found, mission_adapters::vda5050 is not defined "
                 "(install nlohmann-json3-dev)")
  return()
endif()

add_library(mission_adapters_vda5050 INTERFACE)
add_library(mission_adapters::vda5050 ALIAS mission_adapters_vda5050)
target_link_libraries(mission_adapters_vda5050 INTERFACE
  mission_adapters::mission_adapters nlohmann_json::nlohmann_json)
target_compile_features(mission_adapters_vda5050 INTERFACE cxx_std_17)
set_target_properties(mission_adapters_vda5050 PROPERTIES EXPORT_NAME vda5050)

# Map downloads (mission_adapters::vda5050_maps), optional: libcurl and OpenSSL.
include(${CMAKE_CURRENT_LIST_DIR}/MissionAdaptersVda5050Maps.cmake)
