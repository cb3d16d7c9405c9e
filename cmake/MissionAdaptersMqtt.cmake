# mission_adapters::mqtt: a generic MQTT client over Eclipse Paho C++. Optional:
# without Paho it is skipped, and so are the MQTT transport, its tests and the
# fleet. Neither the core nor mission_adapters::vda5050 depends on it.
find_package(PahoMqttCpp QUIET)
if(NOT PahoMqttCpp_FOUND)
  message(STATUS "mission_adapters: Paho MQTT C++ not found, mission_adapters::mqtt is not defined "
                 "(install libpaho-mqttpp-dev libpaho-mqtt-dev; the MQTT tests also need mosquitto)")
  return()
endif()

add_library(mission_adapters_mqtt INTERFACE)
add_library(mission_adapters::mqtt ALIAS mission_adapters_mqtt)
target_include_directories(mission_adapters_mqtt INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(mission_adapters_mqtt INTERFACE cxx_std_17)
target_link_libraries(mission_adapters_mqtt INTERFACE PahoMqttCpp::paho-mqttpp3 Threads::Threads)
set_target_properties(mission_adapters_mqtt PROPERTIES EXPORT_NAME mqtt)

# The broker the MQTT tests and the fleet start for themselves (Debian: mosquitto).
find_program(MISSION_ADAPTERS_MOSQUITTO mosquitto PATHS /usr/sbin /usr/local/sbin)
