# Checks the Windows module file: a PE32 i386 DLL that exports c4d_main and
# nothing else and imports from KERNEL32.dll and msvcrt.dll only.
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump could not read ${MODULE}")
endif()
if(NOT dump MATCHES "file format pei-i386")
  message(FATAL_ERROR "${MODULE} is not a PE32 i386 file")
endif()
# IMAGE_FILE_DLL (0x2000) in the file header's characteristics.
string(REGEX MATCH "\nCharacteristics 0x([0-9a-fA-F]+)" _ "${dump}")
math(EXPR is_dll "0x${CMAKE_MATCH_1} & 0x2000")
if(is_dll EQUAL 0)
  message(FATAL_ERROR "${MODULE} is not a DLL")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
list(SORT imports)
if(NOT imports STREQUAL "KERNEL32.dll;msvcrt.dll")
  message(FATAL_ERROR "unexpected imports: ${imports}")
endif()

# The export names: the lines after the name table's heading, up to the
# next blank line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${MODULE} has no export name table")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(FIND "${table}" "\n\n" stop)
string(SUBSTRING "${table}" 0 ${stop} table)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_0-9@]+" exports "${table}")
list(TRANSFORM exports REPLACE "\\[ *[0-9]+\\] " "")
if(NOT exports STREQUAL "c4d_main")
  message(FATAL_ERROR "unexpected exports: ${exports}")
endif()
message(STATUS "imports: ${imports}; exports: ${exports}")
