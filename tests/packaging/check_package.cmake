# Checks the user guide, the instruction floor of the module file and, when
# ZIP is given, the release archive and its module file.
#   cmake -DSOURCE_DIR=... -DVERSION=x.y.z -DWORK_DIR=...
#         -DPYTHON=... -DOBJDUMP=... -DNM=... -DBEYOND_FLOOR_MODULE=...
#         [-DMODULE=...] [-DZIP=... -DMODULE_SYMBOLS=... -DUNFIT_MODULE=... -DWINDRES=...]
#         -P check_package.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/module_checks.cmake")
set(guide "${SOURCE_DIR}/docs/USER_GUIDE.md")
set(license "${SOURCE_DIR}/LICENSE")
set(res_dir "${SOURCE_DIR}/plugin/res")
set(failures "")

macro(fail text)
  list(APPEND failures "${text}")
endmacro()

# Fails unless the `what` check found, in the list `found_var`, exactly the
# faults that were made: each text of ARGN, and nothing else.
macro(expect_made_faults what found_var)
  set(made_faults ${ARGN})
  foreach(expected ${made_faults})
    string(FIND "${${found_var}}" "${expected}" at)
    if(at EQUAL -1)
      fail("the ${what} check misses a fault: \"${expected}\" not in: ${${found_var}}")
    endif()
  endforeach()
  list(LENGTH ${found_var} found_count)
  list(LENGTH made_faults made_count)
  if(NOT found_count EQUAL made_count)
    fail("the ${what} check reports other faults than the ${made_count} made: ${${found_var}}")
  endif()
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
    tolvane/LICENSE
    tolvane/USER_GUIDE.md
    tolvane/res/c4d_symbols.h
    tolvane/res/description/Ttolvane.h
    tolvane/res/description/Ttolvane.res
    tolvane/res/strings_us/c4d_strings.str
    tolvane/res/strings_us/description/Ttolvane.str
    tolvane/res/tolvane.tif
    tolvane/tolvane.cdl)

# The links of a guide in the archive that lead out of it: every link that is
# not to a place in the guide itself or to another entry of the archive.
function(guide_link_faults guide_file dir out)
  set(faults "")
  file(READ "${guide_file}" text)
  string(REGEX MATCHALL "\\]\\([^)]*\\)" links "${text}")
  get_filename_component(guide_dir "${guide_file}" DIRECTORY)
  foreach(link ${links})
    string(REGEX REPLACE "^\\]\\(([^)# ]*).*" "\\1" target "${link}")
    if(target STREQUAL "")
      continue()
    endif()
    get_filename_component(resolved "${target}" ABSOLUTE BASE_DIR "${guide_dir}")
    string(FIND "${resolved}/" "${dir}/" inside)
    if(target MATCHES "^[a-z]+:" OR NOT inside EQUAL 0 OR NOT EXISTS "${resolved}")
      list(APPEND faults "the guide links to ${target}, outside the archive")
    endif()
  endforeach()
  # Nor in words: the archive has no README.
  string(FIND "${text}" "README" at)
  if(NOT at EQUAL -1)
    list(APPEND faults "the guide names a README, which the archive lacks")
  endif()
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()

# The faults of one archive, in `out`: its format, its entries (directories
# aside), that each entry is the file it was made from, and that the guide
# in it leads nowhere outside it.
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
    if(entry STREQUAL "tolvane/USER_GUIDE.md")
      set(origin "${guide}")
    elseif(entry STREQUAL "tolvane/LICENSE")
      set(origin "${license}")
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
  if(EXISTS "${dir}/tolvane/USER_GUIDE.md")
    guide_link_faults("${dir}/tolvane/USER_GUIDE.md" "${dir}" link_faults)
    list(TRANSFORM link_faults PREPEND "${zip}: ")
    list(APPEND faults ${link_faults})
  endif()
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()

if(DEFINED ZIP)
  get_filename_component(zip_name "${ZIP}" NAME)
  if(NOT zip_name STREQUAL "tolvane-${VERSION}-win32.zip")
    fail("${ZIP}: expected the name tolvane-${VERSION}-win32.zip")
  endif()
  archive_faults("${ZIP}" "${WORK_DIR}/shipped" faults)
  list(APPEND failures ${faults})

  # The module file as the user gets it, out of the archive.
  module_faults("${WORK_DIR}/shipped/tolvane/tolvane.cdl" "${VERSION}" "${OBJDUMP}" "${WINDRES}"
                faults)
  list(APPEND failures ${faults})

  # The checks themselves, from a shipped archive found right: one with the
  # icon missing, the guide changed to link out of the archive, a stray file
  # and the licence at the top level must be reported on these counts and no
  # others.
  if(NOT failures)
    set(bad "${WORK_DIR}/bad")
    file(REMOVE_RECURSE "${bad}")
    file(COPY "${WORK_DIR}/shipped/" DESTINATION "${bad}")
    file(REMOVE "${bad}/tolvane/res/tolvane.tif")
    file(APPEND "${bad}/tolvane/USER_GUIDE.md" "See the [README](../README.md).\n")
    file(WRITE "${bad}/tolvane/notes.txt" "stray\n")
    file(RENAME "${bad}/tolvane/LICENSE" "${bad}/LICENSE")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${WORK_DIR}/bad.zip" --format=zip -- LICENSE tolvane
                    WORKING_DIRECTORY "${bad}")
    archive_faults("${WORK_DIR}/bad.zip" "${WORK_DIR}/bad-unpacked" bad_faults)
    expect_made_faults(archive bad_faults "lacks tolvane/res/tolvane.tif"
      "tolvane/USER_GUIDE.md differs" "links to ../README.md, outside" "names a README"
      "stray tolvane/notes.txt" "lacks tolvane/LICENSE" "stray LICENSE")

    # A module file unfit on every count.
    module_faults("${UNFIT_MODULE}" "${VERSION}" "${OBJDUMP}" "${WINDRES}" unfit_faults)
    expect_made_faults(module unfit_faults "more than 32768" "debug sections .debug_"
      "imports KERNEL32.dll USER32.dll msvcrt.dll," "exports c4d_main unfit_extra,"
      "the version resource lacks FILEVERSION")
  endif()
endif()

# --- The instruction floor: nothing beyond the Pentium Pro in the module
# file (in the win32 build the one out of the archive, named from the link
# that kept its symbols); a module file with two instructions beyond it has
# both named, and nothing else.
function(floor_faults file symbols out)
  set(command "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/instruction_floor.py" --objdump "${OBJDUMP}"
              --nm "${NM}")
  if(symbols)
    list(APPEND command --symbols "${symbols}")
  endif()
  execute_process(COMMAND ${command} "${file}" OUTPUT_VARIABLE text RESULT_VARIABLE status)
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  if(status EQUAL 0)
    set(${out} "" PARENT_SCOPE)
  elseif(status EQUAL 1 AND lines)
    set(${out} "${lines}" PARENT_SCOPE)
  else()
    set(${out} "the instruction floor check of ${file} failed (${status}): ${text}" PARENT_SCOPE)
  endif()
endfunction()

if(DEFINED ZIP)
  floor_faults("${WORK_DIR}/shipped/tolvane/tolvane.cdl" "${MODULE_SYMBOLS}" faults)
else()
  floor_faults("${MODULE}" "" faults)
endif()
list(APPEND failures ${faults})
floor_faults("${BEYOND_FLOOR_MODULE}" "" beyond_faults)
expect_made_faults("instruction floor" beyond_faults "sse2_addition() uses addsd, beyond"
  "reads_mxcsr() uses stmxcsr, beyond")

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "packaging check failed:\n  ${text}")
endif()
if(DEFINED ZIP)
  message(STATUS "packaging: guide, instruction floor and ${ZIP} ok")
else()
  message(STATUS "packaging: guide and instruction floor ok (no archive in this build)")
endif()
