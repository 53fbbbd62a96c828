# Whether programs carry the bench's measuring points, found by their texts (they survive stripping).
#   cmake -DFILES="a|b" -DEXPECT=absent|present -P bench_code.cmake
# Shipped programs must have none; a bench program must have them, which shows the search finds them.
string(REPLACE "|" ";" files "${FILES}")
foreach(file IN LISTS files)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} does not exist")
  endif()
  file(STRINGS "${file}" found REGEX "voxtrell-bench: |voxtrellEcho")
  if(EXPECT STREQUAL "absent" AND found)
    message(FATAL_ERROR "${file} carries bench code: ${found}")
  elseif(EXPECT STREQUAL "present" AND NOT found)
    message(FATAL_ERROR "${file} carries no bench code")
  elseif(NOT EXPECT MATCHES "^(absent|present)$")
    message(FATAL_ERROR "EXPECT must be absent or present")
  endif()
  message(STATUS "${file}: bench code ${EXPECT}")
endforeach()
