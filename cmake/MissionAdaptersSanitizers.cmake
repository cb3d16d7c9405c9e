# MISSION_ADAPTERS_SANITIZE: "" (none), "address,undefined" or "thread".
# Applied to this project's own targets through mission_adapters_own_target().
function(mission_adapters_sanitize target)
  if(MISSION_ADAPTERS_SANITIZE STREQUAL "")
    return()
  endif()
  set(flags -fsanitize=${MISSION_ADAPTERS_SANITIZE} -fno-omit-frame-pointer -g)
  if(MISSION_ADAPTERS_SANITIZE MATCHES "undefined")
    list(APPEND flags -fno-sanitize-recover=all)
  endif()
  target_compile_options(${target} PRIVATE ${flags})
  target_link_options(${target} PRIVATE ${flags})
endfunction()
