# Checks the user guide and, when ZIP is given, the release archive.
#   cmake -DSOURCE_DIR=... -DVERSION=x.y.z -DWORK_DIR=... [-DZIP=... -DMODULE=...] -P check_package.cmake
cmake_minimum_required(VERSION 3.25)
set(guide "${SOURCE_DIR}/docs/USER_GUIDE.md")
set(res_dir "${SOURCE_DIR}/plugin/res")
set(failures "")

macro(fail text)
  list(APPEND failures "${text}")
endmacro()

# --- The guide: every label of the tag's description is explained in the
# parameter table, and the version is the one the module prints.
file(READ "${guide}" guide_text)
file(STRINGS "${res_dir}/strings_us/description/Ttolvane.str" label_lines REGEX "^ *PARAM_[A-Z_]+ +\"")
list(LENGTH label_lines label_count)
if(NOT label_count EQUAL 6)
  fail("Ttolvane.str: expected 6 parameter labels, found ${label_count}")
endif()
foreach(line ${label_lines})
  string(REGEX REPLACE "^ *PARAM_[A-Z_]+ +\"([^\"]*)\".*" "\\1" label "${line}")
  string(FIND "${guide_text}" "\n| ${label} |" at)
  if(at EQUAL -1)
    fail("USER_GUIDE.md: no row for the parameter \"${label}\"")
  endif()
endforeach()
string(REGEX MATCH "^[0-9]+\\.[0-9]+" banner_version "${VERSION}")
string(FIND "${guide_text}" "Tolvane v${banner_version}" at)
if(at EQUAL -1)
  fail("USER_GUIDE.md: does not name the banner \"Tolvane v${banner_version}\"")
endif()

# --- The archive.
set(expected_entries
    USER_GUIDE.md
    tolvane/res/c4d_symbols.h
    tolvane/res/description/Ttolvane.h
    tolvane/res/description/Ttolvane.res
    tolvane/res/strings_us/c4d_strings.str
    tolvane/res/strings_us/description/Ttolvane.str
    tolvane/res/tolvane.tif
    tolvane/tolvane.cdl)

# The faults of one archive, in `out`: its format, its entries (directories
# aside), and that each entry is the file it was made from.
function(archive_faults zip dir out)
  set(faults "")
  if(NOT EXISTS "${zip}")
    set(${out} "${zip}: missing" PARENT_SCOPE)
    return()
  endif()
  file(READ "${zip}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "504b0304")
    list(APPEND faults "${zip}: not a zip archive")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${zip}" OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(${out} "${zip}: cannot be listed" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" entries "${listing}")
  list(FILTER entries EXCLUDE REGEX "/$")
  list(SORT entries)
  foreach(entry ${expected_entries})
    if(NOT entry IN_LIST entries)
      list(APPEND faults "${zip}: lacks ${entry}")
    endif()
  endforeach()
  foreach(entry ${entries})
    if(NOT entry IN_LIST expected_entries)
      list(APPEND faults "${zip}: holds the stray ${entry}")
    endif()
  endforeach()

  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${zip}" WORKING_DIRECTORY "${dir}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(APPEND faults "${zip}: cannot be unpacked")
  endif()
  foreach(entry ${expected_entries})
    if(entry STREQUAL "USER_GUIDE.md")
      set(origin "${guide}")
    elseif(entry STREQUAL "tolvane/tolvane.cdl")
      set(origin "${MODULE}")
    else()
      string(REGEX REPLACE "^tolvane/res/" "${res_dir}/" origin "${entry}")
    endif()
    if(EXISTS "${dir}/${entry}")
      execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${dir}/${entry}" "${origin}"
                      RESULT_VARIABLE differs)
      if(NOT differs EQUAL 0)
        list(APPEND faults "${zip}: ${entry} differs from ${origin}")
      endif()
    endif()
  endforeach()
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()

if(DEFINED ZIP)
  get_filename_component(zip_name "${ZIP}" NAME)
  if(NOT zip_name STREQUAL "tolvane-${VERSION}-win32.zip")
    fail("${ZIP}: expected the name tolvane-${VERSION}-win32.zip")
  endif()
  archive_faults("${ZIP}" "${WORK_DIR}/shipped" faults)
  list(APPEND failures ${faults})

  # The check itself, from a shipped archive found right: one with the icon
  # missing, the guide changed and a stray file must be reported on all
  # three counts and no others.
  if(NOT faults)
    set(bad "${WORK_DIR}/bad")
    file(REMOVE_RECURSE "${bad}")
    file(COPY "${WORK_DIR}/shipped/" DESTINATION "${bad}")
    file(REMOVE "${bad}/tolvane/res/tolvane.tif")
    file(APPEND "${bad}/USER_GUIDE.md" "changed\n")
    file(WRITE "${bad}/tolvane/notes.txt" "stray\n")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${WORK_DIR}/bad.zip" --format=zip -- USER_GUIDE.md tolvane
                    WORKING_DIRECTORY "${bad}")
    archive_faults("${WORK_DIR}/bad.zip" "${WORK_DIR}/bad-unpacked" bad_faults)
    foreach(expected "lacks tolvane/res/tolvane.tif" "USER_GUIDE.md differs" "stray tolvane/notes.txt")
      string(FIND "${bad_faults}" "${expected}" at)
      if(at EQUAL -1)
        fail("the archive check misses a fault: \"${expected}\" not in: ${bad_faults}")
      endif()
    endforeach()
    list(LENGTH bad_faults bad_count)
    if(NOT bad_count EQUAL 3)
      fail("the archive check reports other faults than the three made: ${bad_faults}")
    endif()
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "packaging check failed:\n  ${text}")
endif()
if(DEFINED ZIP)
  message(STATUS "packaging: guide and ${ZIP} ok")
else()
  message(STATUS "packaging: guide ok (no archive in this build)")
endif()
