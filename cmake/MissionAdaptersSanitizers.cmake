# MISSION_ADAPTERS_SANITIZE: "" (none), "address,undefined" or "thread".
# Applied to this project's own targets through mission_adapters_own_target(), at
# compile and link time. Undefined behaviour aborts at the first report
# (-fno-sanitize-recover=all) so that a finding always fails the run.
set(_mission_adapters_sanitize_choices "" "address,undefined" "thread")
set_property(CACHE MISSION_ADAPTERS_SANITIZE PROPERTY STRINGS ${_mission_adapters_sanitize_choices})
if(NOT MISSION_ADAPTERS_SANITIZE IN_LIST _mission_adapters_sanitize_choices)
  message(FATAL_ERROR
    "MISSION_ADAPTERS_SANITIZE='${MISSION_ADAPTERS_SANITIZE}': use \"\", \"address,undefined\" or \"thread\"")
endif()
if(NOT MISSION_ADAPTERS_SANITIZE STREQUAL "" AND NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  message(FATAL_ERROR "MISSION_ADAPTERS_SANITIZE needs g++ or clang++")
endif()

# MISSION_ADAPTERS_SANITIZE_DEBUG: the debug-information flag of sanitized targets,
# "-g" by default. A report's frames need only line tables ("-gline-tables-only" with
# clang++, "-g1" with g++), which compile and link markedly faster (CI uses them).
set(MISSION_ADAPTERS_SANITIZE_DEBUG "-g" CACHE STRING
  "Debug-information flag of sanitized targets, e.g. -g, -gline-tables-only (clang++) or -g1 (g++)")

# MISSION_ADAPTERS_SANITIZE_KEEP_OPTIMIZED: an optimisation flag (e.g. -O1) for the
# sanitized code the tests spend their time in, marked by
# mission_adapters_sanitize_keep_optimized(): the compiled libraries and the tests that
# run for a fixed time, so that these explore as much as before. Empty (the default):
# every target takes the build type's flags. CI builds its sanitized trees at -O0,
# where a test unit compiles in half the time, with this at -O1.
set(MISSION_ADAPTERS_SANITIZE_KEEP_OPTIMIZED "" CACHE STRING
  "Optimisation flag of the sanitized libraries and fixed-time tests, e.g. -O1; empty: the build type's")

function(mission_adapters_sanitize_keep_optimized target)
  if(NOT MISSION_ADAPTERS_SANITIZE STREQUAL "" AND NOT MISSION_ADAPTERS_SANITIZE_KEEP_OPTIMIZED STREQUAL "")
    target_compile_options(${target} PRIVATE ${MISSION_ADAPTERS_SANITIZE_KEEP_OPTIMIZED})
  endif()
endfunction()

function(mission_adapters_sanitize target)
  if(MISSION_ADAPTERS_SANITIZE STREQUAL "")
    return()
  endif()
  set(flags -fsanitize=${MISSION_ADAPTERS_SANITIZE} -fno-omit-frame-pointer ${MISSION_ADAPTERS_SANITIZE_DEBUG})
  if(MISSION_ADAPTERS_SANITIZE MATCHES "undefined")
    list(APPEND flags -fno-sanitize-recover=all)
  endif()
  target_compile_options(${target} PRIVATE ${flags})
  target_link_options(${target} PRIVATE ${flags})
endfunction()
