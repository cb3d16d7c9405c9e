# mission_adapters::vda5050_host: the fleet host (vda5050/host/fleet_host.hpp), many
# hosted vehicles on a few mqtt::Loop threads. Header-only, on the vda5050 layer and
# the MQTT client; defined only where both are.
if(NOT TARGET mission_adapters_vda5050 OR NOT TARGET mission_adapters_mqtt)
  return()
endif()
add_library(mission_adapters_vda5050_host INTERFACE)
add_library(mission_adapters::vda5050_host ALIAS mission_adapters_vda5050_host)
target_link_libraries(mission_adapters_vda5050_host INTERFACE mission_adapters::vda5050 mission_adapters::mqtt)
set_target_properties(mission_adapters_vda5050_host PROPERTIES EXPORT_NAME vda5050_host)
