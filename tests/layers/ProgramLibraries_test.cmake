# Fails when a shared library whose name matches one of ZIB_FORBIDDEN (regular
# expressions) loads with the program ZIB_PROGRAM, directly or through another
# library, as ldd lists them.
#   cmake -DZIB_PROGRAM=<program> "-DZIB_FORBIDDEN=<regex>;..." -P ProgramLibraries_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${ZIB_PROGRAM}")
  message(FATAL_ERROR "no program at '${ZIB_PROGRAM}'")
endif()
execute_process(COMMAND ldd "${ZIB_PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR listing STREQUAL "")
  message(FATAL_ERROR "ldd ${ZIB_PROGRAM} failed (${status}): ${errors}")
endif()
set(found)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  foreach(pattern IN LISTS ZIB_FORBIDDEN)
    if(line MATCHES "^${pattern}")
      list(APPEND found "${line}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "${ZIB_PROGRAM} loads libraries it must not:\n  ${shown}")
endif()
message(STATUS "${ZIB_PROGRAM}: none of ${ZIB_FORBIDDEN} loads with it")
