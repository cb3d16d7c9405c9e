# Fails unless the README's code block marked <!-- examples/readme_usage.cpp -->
# holds exactly the content of EXAMPLE. Run with cmake -DREADME=... -DEXAMPLE=... -P.
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
set(marker "<!-- examples/readme_usage.cpp -->\n```cpp\n")
string(FIND "${readme}" "${marker}" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "${README}: no code block after the marker <!-- examples/readme_usage.cpp -->")
endif()
string(LENGTH "${marker}" marker_length)
math(EXPR begin "${begin} + ${marker_length}")
string(SUBSTRING "${readme}" ${begin} -1 rest)
string(FIND "${rest}" "```\n" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${README}: the usage code block is not closed")
endif()
string(SUBSTRING "${rest}" 0 ${end} block)
if(NOT block STREQUAL example)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/readme_usage.from_readme.cpp" "${block}")
  message(FATAL_ERROR "The README's usage example differs from ${EXAMPLE}; "
    "the README's block was written to ${CMAKE_CURRENT_BINARY_DIR}/readme_usage.from_readme.cpp "
    "(diff the two and copy one over the other)")
endif()
message(STATUS "README usage example matches ${EXAMPLE}")
