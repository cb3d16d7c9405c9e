# mission_adapters::agent: the agent's main as a library call (run_agent), its
# options, --stdio transport, log and, where mission_adapters::mqtt is built, the
# --broker transport. A compiled static library on mission_adapters::vda5050; a
# robot's program links it with its own driver. Skipped without the vda5050 layer.
if(NOT TARGET mission_adapters_vda5050)
  return()
endif()

set(_agent_dir "${PROJECT_SOURCE_DIR}/src/agent")
add_library(mission_adapters_agent STATIC "${_agent_dir}/run_agent.cpp" "${_agent_dir}/stdio.cpp"
  "${_agent_dir}/check_driver.cpp" "${_agent_dir}/check_driver_rules.cpp")
add_library(mission_adapters::agent ALIAS mission_adapters_agent)
target_link_libraries(mission_adapters_agent PUBLIC mission_adapters::vda5050 Threads::Threads)
if(TARGET mission_adapters_mqtt)
  target_sources(mission_adapters_agent PRIVATE "${_agent_dir}/mqtt.cpp")
  target_link_libraries(mission_adapters_agent PUBLIC mission_adapters::mqtt)
else()
  target_sources(mission_adapters_agent PRIVATE "${_agent_dir}/mqtt_unavailable.cpp")
endif()
# Map downloads for downloadMap (2.1) where mission_adapters::vda5050_maps is built.
if(TARGET mission_adapters_vda5050_maps)
  target_link_libraries(mission_adapters_agent PUBLIC mission_adapters::vda5050_maps)
  target_compile_definitions(mission_adapters_agent PRIVATE MISSION_ADAPTERS_AGENT_MAPS=1)
endif()
target_compile_features(mission_adapters_agent PUBLIC cxx_std_17)
set_target_properties(mission_adapters_agent PROPERTIES
  EXPORT_NAME agent
  OUTPUT_NAME mission_adapters_agent
  POSITION_INDEPENDENT_CODE ON)
mission_adapters_own_target(mission_adapters_agent)
mission_adapters_sanitize_keep_optimized(mission_adapters_agent)
# Under add_subdirectory it is built only when the parent links it.
if(NOT MISSION_ADAPTERS_IS_TOP_LEVEL AND NOT MISSION_ADAPTERS_INSTALL)
  set_target_properties(mission_adapters_agent PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
