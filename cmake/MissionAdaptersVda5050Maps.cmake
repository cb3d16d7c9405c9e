# mission_adapters::vda5050_maps: downloading maps for downloadMap (2.1) with
# libcurl, checking mapHash with OpenSSL's SHA-256 (map_download.hpp). Optional, on
# when both are found (Debian: libcurl4-openssl-dev, libssl-dev); the map store and
# the map rules (maps.hpp) belong to mission_adapters::vda5050 and need neither.
option(MISSION_ADAPTERS_VDA5050_MAPS "Build mission_adapters::vda5050_maps (needs libcurl and OpenSSL)" ON)
if(NOT MISSION_ADAPTERS_VDA5050_MAPS)
  return()
endif()
find_package(CURL QUIET)
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(NOT CURL_FOUND OR NOT TARGET CURL::libcurl OR NOT TARGET OpenSSL::Crypto)
  message(STATUS "mission_adapters: libcurl or OpenSSL not found, mission_adapters::vda5050_maps is not defined "
                 "(install libcurl4-openssl-dev libssl-dev)")
  return()
endif()

add_library(mission_adapters_vda5050_maps INTERFACE)
add_library(mission_adapters::vda5050_maps ALIAS mission_adapters_vda5050_maps)
target_link_libraries(mission_adapters_vda5050_maps INTERFACE
  mission_adapters::vda5050 CURL::libcurl OpenSSL::Crypto)
set_target_properties(mission_adapters_vda5050_maps PROPERTIES EXPORT_NAME vda5050_maps)
