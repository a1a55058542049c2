# 32-bit Linux build with clang 14 (-m32, Debian's i386 libraries), for the fuzz targets:
# the g++ build's settings with clang as the compiler.
include(${CMAKE_CURRENT_LIST_DIR}/linux-i386.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
