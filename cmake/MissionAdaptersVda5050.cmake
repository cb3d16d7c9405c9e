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

# A static library: the codec's readers and writers (src/vda5050/codec/), the vehicle
# core's definitions (src/vda5050/core/), the threaded Vehicle's and SimulatedDriver's
# (src/vda5050/vehicle.cpp, simulated_driver.cpp) are compiled once here, not in every
# unit that includes their headers; the rest is headers.
file(GLOB _vda5050_codec_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/vda5050/codec/*.cpp")
file(GLOB _vda5050_core_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/vda5050/core/*.cpp")
add_library(mission_adapters_vda5050 STATIC ${_vda5050_codec_sources} ${_vda5050_core_sources}
  "${PROJECT_SOURCE_DIR}/src/vda5050/vehicle.cpp"
  "${PROJECT_SOURCE_DIR}/src/vda5050/simulated_driver.cpp")
add_library(mission_adapters::vda5050 ALIAS mission_adapters_vda5050)
target_link_libraries(mission_adapters_vda5050 PUBLIC
  mission_adapters::mission_adapters nlohmann_json::nlohmann_json)
target_compile_features(mission_adapters_vda5050 PUBLIC cxx_std_17)
set_target_properties(mission_adapters_vda5050 PROPERTIES
  EXPORT_NAME vda5050
  OUTPUT_NAME mission_adapters_vda5050
  POSITION_INDEPENDENT_CODE ON
  # One unit: the sources are cut by concern for their readers, but each would parse
  # the vehicle layer and JSON again.
  UNITY_BUILD ON
  UNITY_BUILD_BATCH_SIZE 0)
# Our warnings apply once MissionAdaptersWarnings.cmake is loaded (the root CMakeLists.txt).
# Under add_subdirectory it is built only when the parent links it.
if(NOT MISSION_ADAPTERS_IS_TOP_LEVEL AND NOT MISSION_ADAPTERS_INSTALL)
  set_target_properties(mission_adapters_vda5050 PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()

# Map downloads (mission_adapters::vda5050_maps), optional: libcurl and OpenSSL.
include(${CMAKE_CURRENT_LIST_DIR}/MissionAdaptersVda5050Maps.cmake)
