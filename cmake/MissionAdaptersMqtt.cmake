# mission_adapters::mqtt: a generic MQTT client over libmosquitto (Debian
# libmosquitto-dev). Optional: without it the MQTT transport, its tests and the
# fleet are skipped. Neither the core nor mission_adapters::vda5050 depends on it.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(MOSQUITTO QUIET IMPORTED_TARGET libmosquitto)
endif()
if(NOT TARGET PkgConfig::MOSQUITTO)
  message(STATUS "mission_adapters: libmosquitto not found, mission_adapters::mqtt is not defined "
                 "(install libmosquitto-dev pkg-config; the MQTT tests also need mosquitto)")
  return()
endif()

# OpenSSL (Debian libssl-dev): the client reads the verification result of a
# refused TLS handshake to name the fault (untrusted, expired, host name).
find_package(OpenSSL QUIET COMPONENTS SSL Crypto)
if(NOT TARGET OpenSSL::SSL)
  message(STATUS "mission_adapters: OpenSSL not found, mission_adapters::mqtt is not defined "
                 "(install libssl-dev)")
  return()
endif()

add_library(mission_adapters_mqtt INTERFACE)
add_library(mission_adapters::mqtt ALIAS mission_adapters_mqtt)
target_include_directories(mission_adapters_mqtt INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(mission_adapters_mqtt INTERFACE cxx_std_17)
# The installed package defines PkgConfig::MOSQUITTO again through pkg-config, and
# finds OpenSSL (mission_adaptersConfig.cmake.in), before it reads this target.
target_link_libraries(mission_adapters_mqtt INTERFACE PkgConfig::MOSQUITTO OpenSSL::SSL Threads::Threads)
set_target_properties(mission_adapters_mqtt PROPERTIES EXPORT_NAME mqtt)

# The broker the MQTT tests and the fleet start for themselves (Debian: mosquitto).
find_program(MISSION_ADAPTERS_MOSQUITTO mosquitto PATHS /usr/sbin /usr/local/sbin)
