# What a release module file must be, as a list of faults (empty: none).
#   include(module_checks.cmake)
#   module_faults(FILE VERSION OBJDUMP WINDRES out)
# A PE32 i386 DLL of at most 32 KiB without debug sections, exporting
# c4d_main alone, importing from KERNEL32.dll and msvcrt.dll alone, with a
# version resource whose file and product versions are VERSION and whose
# original file name is tolvane.cdl.

set(TOLVANE_MODULE_MAX_BYTES 32768)

# The lines of `text` from the first one that starts `heading` up to the
# next blank line, in `out`.
function(module_dump_block text heading out)
  string(FIND "${text}" "${heading}" start)
  if(start EQUAL -1)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${text}" ${start} -1 block)
  string(FIND "${block}" "\n\n" stop)
  string(SUBSTRING "${block}" 0 ${stop} block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

function(module_faults file version objdump windres out)
  set(faults "")
  if(NOT EXISTS "${file}")
    set(${out} "${file}: missing" PARENT_SCOPE)
    return()
  endif()
  file(SIZE "${file}" size)
  if(size GREATER TOLVANE_MODULE_MAX_BYTES)
    list(APPEND faults "${file}: ${size} bytes, more than ${TOLVANE_MODULE_MAX_BYTES}")
  endif()

  execute_process(COMMAND "${objdump}" -p -h "${file}" OUTPUT_VARIABLE dump ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT dump MATCHES "file format pei-i386")
    list(APPEND faults "${file}: not a PE32 i386 file")
    set(${out} "${faults}" PARENT_SCOPE)
    return()
  endif()
  # IMAGE_FILE_DLL (0x2000) in the file header's characteristics.
  string(REGEX MATCH "\nCharacteristics 0x([0-9a-fA-F]+)" _ "${dump}")
  math(EXPR is_dll "0x${CMAKE_MATCH_1} & 0x2000")
  if(is_dll EQUAL 0)
    list(APPEND faults "${file}: not a DLL")
  endif()

  # Section headers: "  N .name  size  vma ...".
  string(REGEX MATCHALL "\n +[0-9]+ [.][^ \n]+" sections "${dump}")
  list(TRANSFORM sections REPLACE "^\n +[0-9]+ " "")
  set(debug_sections ${sections})
  list(FILTER debug_sections INCLUDE REGEX "^[.](z?debug|stab)")
  if(debug_sections)
    list(JOIN debug_sections " " names)
    list(APPEND faults "${file}: debug sections ${names}")
  endif()

  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  list(TRANSFORM imports REPLACE "DLL Name: " "")
  list(SORT imports)
  if(NOT imports STREQUAL "KERNEL32.dll;msvcrt.dll")
    list(JOIN imports " " names)
    list(APPEND faults "${file}: imports ${names}, not KERNEL32.dll and msvcrt.dll alone")
  endif()

  module_dump_block("${dump}" "[Ordinal/Name Pointer] Table" table)
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_0-9@]+" exports "${table}")
  list(TRANSFORM exports REPLACE "\\[ *[0-9]+\\] " "")
  if(NOT exports STREQUAL "c4d_main")
    list(JOIN exports " " names)
    list(APPEND faults "${file}: exports ${names}, not c4d_main alone")
  endif()

  # The version resource, decompiled by the toolchain's resource compiler.
  execute_process(COMMAND "${windres}" -i "${file}" -O rc OUTPUT_VARIABLE rc ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  string(REPLACE "." ", " numeric "${version}")
  set(wanted "FILEVERSION ${numeric}, 0" "PRODUCTVERSION ${numeric}, 0"
             "VALUE \"FileVersion\", \"${version}\"" "VALUE \"ProductVersion\", \"${version}\""
             "VALUE \"OriginalFilename\", \"tolvane.cdl\"")
  if(NOT status EQUAL 0 OR NOT rc MATCHES "VERSIONINFO")
    list(APPEND faults "${file}: no version resource")
  else()
    string(REGEX REPLACE "[ \t]+" " " rc "${rc}")
    set(missing "")
    foreach(line ${wanted})
      string(FIND "${rc}" "${line}" at)
      if(at EQUAL -1)
        list(APPEND missing "${line}")
      endif()
    endforeach()
    if(NOT rc MATCHES "VALUE \"FileDescription\", \"[^\"]+\"")
      list(APPEND missing "a FileDescription")
    endif()
    if(missing)
      list(JOIN missing " | " text)
      list(APPEND faults "${file}: the version resource lacks ${text}")
    endif()
  endif()
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()
