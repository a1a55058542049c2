# Shared build settings and helpers.

# Paths as the programs of this build see them: under Wine a Unix path is
# reached through drive Z:.
function(tolvane_native_path out path)
  if(WIN32)
    set(${out} "Z:${path}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

# Warnings are errors in every target of ours: the module, the bench, the
# tests, the fixture modules and the benchmarks.
function(tolvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The bench's programs on Linux are linked at a fixed address, and the
# simulated host is compiled for one (tolvane_fixed_address): position
# independent code finds every global through a thunk and gives up a
# register for it, about a tenth of the host's instructions in a steady
# pass. The module and the fixture modules are shared libraries and stay
# position independent; the fuzz build keeps the compiler's defaults.
if(NOT WIN32 AND NOT TOLVANE_FUZZ)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
function(tolvane_fixed_address target)
  if(NOT WIN32 AND NOT TOLVANE_FUZZ)
    target_compile_options(${target} PRIVATE -fno-pie)
  endif()
endfunction()

function(tolvane_sanitize target)
  if(TOLVANE_FUZZ)
    # Coverage for libFuzzer everywhere; the fuzz targets add the fuzzer's main.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                                             -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(TOLVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr
                                             -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# The processor floor of module code: nothing beyond the Pentium Pro's
# instructions (x87, cmov, fcomi; no MMX, SSE or later), so that the module
# runs on every processor the host ran on. The x87 unit computes in double
# precision in the module's environment (plugin/_api/c4d_fpu.h); storing
# every floating-point variable rounds it to its type, so values round where
# the code says and the results are the bits of an SSE2 build.
#
# Arguments go onto the stack by moves, not pushes (-mno-push-args): a
# double stored in one piece is read back by the maths function in one
# piece, where two pushed halves cost the processor a failed store
# forwarding on every call (about half of hpb_to_matrix's time here).
set(TOLVANE_MODULE_FLOOR_OPTIONS -march=pentiumpro -mtune=generic -mfpmath=387 -mno-mmx -mno-sse
                                 -ffloat-store -ffp-contract=off -mno-push-args)
if(NOT WIN32)
  # The compiler would merge each sin and cos of one angle into sincos,
  # which 32-bit glibc computes slower than the two (with the same bits). On
  # Windows the merged call is the x87 fsincos, faster than fsin and fcos.
  list(APPEND TOLVANE_MODULE_FLOOR_OPTIONS -fno-builtin-sin -fno-builtin-cos)
endif()

# Module sources that round each value they must by a store of their own (a
# variable the code keeps in memory) and are compiled without -ffloat-store,
# which would store every other value as well: hpb_to_matrix, which the tag
# calls in every evaluation. Every target that compiles them gets the same
# code.
set(TOLVANE_EXPLICIT_ROUNDING_SOURCES c4d_tools_rotation.cpp)

# Compiles those of SOURCES that round explicitly without -ffloat-store (the
# option comes after the floor's).
function(tolvane_explicit_rounding)
  foreach(source ${ARGN})
    get_filename_component(name "${source}" NAME)
    get_source_file_property(options "${source}" COMPILE_OPTIONS)
    if(name IN_LIST TOLVANE_EXPLICIT_ROUNDING_SOURCES AND NOT "-fno-float-store" IN_LIST options)
      set_property(SOURCE "${source}" APPEND PROPERTY COMPILE_OPTIONS -fno-float-store)
    endif()
  endforeach()
endfunction()

# Module code compiled into another target (a benchmark, a fixture module):
# the floor for those of its SOURCES.
function(tolvane_module_floor)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${TOLVANE_MODULE_FLOOR_OPTIONS}")
  tolvane_explicit_rounding(${ARGN})
endfunction()

# Module code: only the entry point is exported; no exceptions, no RTTI,
# warnings are errors, the processor floor.
function(tolvane_module_code target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
                                             CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti ${TOLVANE_MODULE_FLOOR_OPTIONS})
  get_target_property(sources ${target} SOURCES)
  tolvane_explicit_rounding(${sources})
  tolvane_warnings(${target})
  tolvane_sanitize(${target})
endfunction()

# Programs of this build that run on their own: under Wine they must not need
# the MinGW runtime DLLs.
function(tolvane_program target)
  tolvane_warnings(${target})
  tolvane_sanitize(${target})
  if(WIN32)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# A module file for tests, built beside its CMakeLists as OUTPUT_NAME.cdl
# (default: the target's name) and linked against the boundary alone.
# PATH_VARIABLE receives the file's path as the test programs see it;
# FIXTURE_ENTRY compiles in the fixtures' shared tests/support/fixture_entry.
#   tolvane_add_fixture_module(target SOURCES ... [OUTPUT_NAME name]
#                              [DEFINITIONS ...] [PATH_VARIABLE var] [FIXTURE_ENTRY])
function(tolvane_add_fixture_module target)
  cmake_parse_arguments(F "FIXTURE_ENTRY" "OUTPUT_NAME;PATH_VARIABLE" "SOURCES;DEFINITIONS"
                        ${ARGN})
  if(NOT F_OUTPUT_NAME)
    set(F_OUTPUT_NAME ${target})
  endif()
  add_library(${target} SHARED ${F_SOURCES})
  target_link_libraries(${target} PRIVATE tolvane_abi)
  if(F_FIXTURE_ENTRY)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/fixture_entry.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  endif()
  target_compile_definitions(${target} PRIVATE ${F_DEFINITIONS})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".cdl" OUTPUT_NAME ${F_OUTPUT_NAME}
                                             LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                                             RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  tolvane_warnings(${target})
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
  if(F_PATH_VARIABLE)
    tolvane_native_path(path "${CMAKE_CURRENT_BINARY_DIR}/${F_OUTPUT_NAME}.cdl")
    set(${F_PATH_VARIABLE} "${path}" PARENT_SCOPE)
  endif()
endfunction()

# One fixture module per fault, built from the same SOURCES with
# FIXTURE_FAULT set to the fault's number, beside a copy of the module's
# resources. FAULTS lists name=number; each build is the target
# TARGET_PREFIX<name> in the file OUTPUT_PREFIX<name>.cdl. TARGETS_VARIABLE
# receives the targets; DEFINITIONS_VARIABLE receives one definition
# DEFINITION_PREFIX<NAME>="path" per build for the test program.
#   tolvane_add_fault_fixtures(SOURCES ... FAULTS ... TARGET_PREFIX p OUTPUT_PREFIX p
#                              DEFINITION_PREFIX p TARGETS_VARIABLE v DEFINITIONS_VARIABLE v)
function(tolvane_add_fault_fixtures)
  cmake_parse_arguments(
    F "" "TARGET_PREFIX;OUTPUT_PREFIX;DEFINITION_PREFIX;TARGETS_VARIABLE;DEFINITIONS_VARIABLE"
    "SOURCES;FAULTS" ${ARGN})
  set(definitions "")
  set(targets "")
  add_custom_target(${F_TARGET_PREFIX}resources
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/plugin/res
            ${CMAKE_CURRENT_BINARY_DIR}/res
    COMMENT "Resources of the ${F_TARGET_PREFIX} fixtures")
  foreach(entry ${F_FAULTS})
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 fault)
    list(GET pair 1 number)
    set(target ${F_TARGET_PREFIX}${fault})
    tolvane_add_fixture_module(${target} SOURCES ${F_SOURCES} OUTPUT_NAME ${F_OUTPUT_PREFIX}${fault}
                               DEFINITIONS FIXTURE_FAULT=${number} PATH_VARIABLE file FIXTURE_ENTRY)
    target_link_libraries(${target} PRIVATE tolvane_description_ids)
    add_dependencies(${target} ${F_TARGET_PREFIX}resources)
    string(TOUPPER ${fault} name)
    list(APPEND definitions ${F_DEFINITION_PREFIX}${name}="${file}")
    list(APPEND targets ${target})
  endforeach()
  set(${F_TARGETS_VARIABLE} ${targets} PARENT_SCOPE)
  set(${F_DEFINITIONS_VARIABLE} ${definitions} PARENT_SCOPE)
endfunction()

# GoogleTest: Debian's i386 packages on Linux; built from Debian's sources
# with the cross compiler for Windows.
macro(tolvane_find_gtest)
  if(WIN32)
    if(NOT TARGET gtest)
      set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
      add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    endif()
    set(TOLVANE_GTEST_LIBS gtest gmock)
    set(TOLVANE_GTEST_MAIN gtest_main)
  else()
    find_package(GTest REQUIRED)
    set(TOLVANE_GTEST_LIBS GTest::gtest GTest::gmock)
    set(TOLVANE_GTEST_MAIN GTest::gtest_main)
  endif()
endmacro()

# One test program, registered as one CTest test (a Wine process start is
# the expensive part; cases run inside the program).
#   tolvane_add_test(NAME name SOURCES ... [LIBS ...] [NO_MAIN])
function(tolvane_add_test)
  cmake_parse_arguments(T "NO_MAIN" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tolvane_program(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${TOLVANE_GTEST_LIBS})
  if(NOT T_NO_MAIN)
    target_link_libraries(${T_NAME} PRIVATE ${TOLVANE_GTEST_MAIN})
  endif()
  tolvane_native_path(module_file "${TOLVANE_MODULE_FILE}")
  tolvane_native_path(source_dir "${CMAKE_SOURCE_DIR}")
  tolvane_native_path(binary_dir "${CMAKE_BINARY_DIR}")
  target_compile_definitions(${T_NAME} PRIVATE TOLVANE_MODULE_FILE="${module_file}"
                                               TOLVANE_SOURCE_DIR="${source_dir}"
                                               TOLVANE_BINARY_DIR="${binary_dir}")
  if(TARGET tolvane_module)
    add_dependencies(${T_NAME} tolvane_module)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  tolvane_test_environment(${T_NAME})
endfunction()

# Environment of every test: under Wine one shared prefix and one wineserver
# for the whole run (started by the wine_start fixture, ended by wine_stop).
function(tolvane_test_environment test)
  if(WIN32)
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all"
      FIXTURES_REQUIRED wine)
  endif()
endfunction()

# Header-only libraries from Debian's packages (nlohmann, Eigen, glm) for
# both builds. The cross compiler must not see the rest of /usr/include, so
# each library's folder is linked into a directory of its own.
#   tolvane_system_headers(target nlohmann glm eigen3)
function(tolvane_system_headers target)
  set(dir "${CMAKE_BINARY_DIR}/system-headers")
  foreach(name ${ARGN})
    if(NOT EXISTS "/usr/include/${name}")
      message(FATAL_ERROR "/usr/include/${name} is missing: run scripts/setup.sh")
    endif()
    if(NOT EXISTS "${dir}/${name}")
      file(MAKE_DIRECTORY "${dir}")
      file(CREATE_LINK "/usr/include/${name}" "${dir}/${name}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} SYSTEM PUBLIC "${dir}")
  if("eigen3" IN_LIST ARGN)
    target_include_directories(${target} SYSTEM PUBLIC "${dir}/eigen3")
  endif()
endfunction()
