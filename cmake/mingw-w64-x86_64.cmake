# Cross-compiles for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64), using the
# compiler's POSIX threads variant: the win32 variant has no std::thread.  Programs are linked
# statically, so that they need no DLL of the compiler's next to them, and run under Wine where
# it is installed (the tests and their discovery by ctest).
#
#   cmake -S . -B build/windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_quorvale_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_quorvale_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quorvale_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_quorvale_mingw}-windres)

# Headers and libraries of the target come from the MinGW sysroot and from the prefixes given in
# CMAKE_PREFIX_PATH (a GoogleTest built with this same file); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_quorvale_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(QUORVALE_WINE NAMES wine wine64)
if(QUORVALE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVALE_WINE})
endif()
