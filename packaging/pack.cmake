# Stages the plug-in folder and the guide, then packs them into one archive.
#   cmake -DMODULE=... -DRES_DIR=... -DGUIDE=... -DSTAGE=... -DZIP=... -P pack.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var MODULE RES_DIR GUIDE STAGE ZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pack.cmake: ${var} is not set")
  endif()
endforeach()

# The stage starts empty, so a file removed from res/ leaves the archive too.
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/tolvane")
file(COPY_FILE "${MODULE}" "${STAGE}/tolvane/tolvane.cdl")
file(COPY "${RES_DIR}/" DESTINATION "${STAGE}/tolvane/res")
file(COPY_FILE "${GUIDE}" "${STAGE}/USER_GUIDE.md")

# Entries one by one in a fixed order with a fixed time: the same inputs give
# the same archive. Written under a temporary name first, so a failure leaves
# no half-written archive behind.
file(GLOB_RECURSE entries RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT entries)
file(REMOVE "${ZIP}.part")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP}.part" --format=zip "--mtime=2000-01-01 00:00:00 UTC"
          -- ${entries}
  WORKING_DIRECTORY "${STAGE}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${ZIP}.part")
  message(FATAL_ERROR "pack.cmake: packing ${ZIP} failed")
endif()
file(RENAME "${ZIP}.part" "${ZIP}")
