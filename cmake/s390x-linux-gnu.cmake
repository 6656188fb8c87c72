# Cross-compiles for 64-bit IBM Z (s390x), a big-endian system, with Debian's g++-s390x-linux-gnu;
# programs are linked statically and run under QEMU's user-mode emulator (qemu-user).  The core
# tests built this way read and write every file and buffer on a host whose byte order is the
# opposite of the format's.
#
#   cmake -S . -B build/big-endian -G Ninja --toolchain cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(QUORVALE_QEMU_S390X NAMES qemu-s390x qemu-s390x-static)
if(QUORVALE_QEMU_S390X)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVALE_QEMU_S390X})
endif()
