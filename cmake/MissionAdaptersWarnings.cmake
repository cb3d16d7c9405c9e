# Warnings as errors for this project's own targets only; never exported.
function(mission_adapters_own_target target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)
  endif()
  mission_adapters_sanitize(${target})
endfunction()
