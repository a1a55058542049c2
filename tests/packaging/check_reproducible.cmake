# Builds the release archive again from a copy of the source tree at another
# path and compares it byte for byte with the archive of this build: nothing
# of the checkout's or the build tree's path may reach the archive.
#   cmake -DSOURCE_DIR=... -DZIP=... -DWORK_DIR=... [-DCMAKE_<LANG>_COMPILER_LAUNCHER=...]
#         -P check_reproducible.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR ZIP WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_reproducible.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${ZIP}")
  message(FATAL_ERROR "${ZIP}: missing (build the win32 preset first)")
endif()

# The copy: every top-level entry of the source tree but its history, its
# build trees and whatever holds this test's own work folder.
set(copy "${WORK_DIR}/another/checkout")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${copy}")
file(GLOB top RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*" "${SOURCE_DIR}/.*")
foreach(entry ${top})
  string(FIND "${WORK_DIR}/" "${SOURCE_DIR}/${entry}/" holds_work)
  if(entry MATCHES "^(\\.git|build)$" OR holds_work EQUAL 0)
    continue()
  endif()
  file(COPY "${SOURCE_DIR}/${entry}" DESTINATION "${copy}")
endforeach()

file(REAL_PATH "${SOURCE_DIR}" first_source)
file(REAL_PATH "${copy}" second_source)
if(first_source STREQUAL second_source)
  message(FATAL_ERROR "the copy is the source tree itself: ${copy}")
endif()

set(launchers "")
foreach(var CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(DEFINED ${var})
    list(APPEND launchers "-D${var}=${${var}}")
  endif()
endforeach()

# Runs one step in the copy; its output goes to a log, shown when it fails.
function(step name)
  message(STATUS "${name}")
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${copy}" OUTPUT_FILE "${WORK_DIR}/${name}.log"
                  ERROR_FILE "${WORK_DIR}/${name}.log" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(READ "${WORK_DIR}/${name}.log" log)
    message(FATAL_ERROR "${name} of the copy failed:\n${log}")
  endif()
endfunction()
step(configure "${CMAKE_COMMAND}" --preset win32 ${launchers})
step(build "${CMAKE_COMMAND}" --build --preset win32 --target tolvane_zip -j 4)

get_filename_component(zip_name "${ZIP}" NAME)
set(second "${copy}/build/win32/${zip_name}")
if(NOT EXISTS "${second}")
  message(FATAL_ERROR "the copy's build made no ${zip_name}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${ZIP}" "${second}" RESULT_VARIABLE differs)
if(differs EQUAL 0)
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(STATUS "${zip_name}: the same bytes from ${first_source} and ${second_source}")
  return()
endif()

# Which entries differ, to say where the path got in.
set(different "")
foreach(side first second)
  file(MAKE_DIRECTORY "${WORK_DIR}/unpacked-${side}")
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${ZIP}" WORKING_DIRECTORY "${WORK_DIR}/unpacked-first")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${second}" WORKING_DIRECTORY "${WORK_DIR}/unpacked-second")
file(GLOB_RECURSE entries RELATIVE "${WORK_DIR}/unpacked-first" "${WORK_DIR}/unpacked-first/*")
foreach(entry ${entries})
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK_DIR}/unpacked-first/${entry}"
                          "${WORK_DIR}/unpacked-second/${entry}" RESULT_VARIABLE entry_differs)
  if(NOT entry_differs EQUAL 0)
    list(APPEND different "${entry}")
  endif()
endforeach()
list(JOIN different ", " different)
message(FATAL_ERROR "${ZIP} and ${second} differ (entries: ${different}); the copy is kept in ${WORK_DIR}")
