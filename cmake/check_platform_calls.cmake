# Keeps the operating system inside the platform layer: no source under src/ but
# src/core/platform/ includes a system header, calls a system function, reads errno or tests
# which system it is built for.  Runs as a test (ctest), or by hand:
#
#   cmake -DSOURCE_DIR=. -P cmake/check_platform_calls.cmake
#
# Comments are left out of the search.  Error numbers as values (ENOMEM for the Arrow stream
# interface) are plain C++; reading errno is not.
include("${CMAKE_CURRENT_LIST_DIR}/source_lines.cmake")

if(NOT DEFINED SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(_id "[A-Za-z0-9_]")
set(_headers
    "unistd\\.h" "fcntl\\.h" "sys/[a-z_/]+\\.h" "sched\\.h" "pthread\\.h"
    "signal\\.h" "csignal" "dirent\\.h" "dlfcn\\.h" "windows\\.h" "winbase\\.h" "io\\.h"
    "direct\\.h" "share\\.h" "filesystem" "fstream" "mach/[a-z_/]+\\.h")
list(JOIN _headers "|" _headers)
# Functions of POSIX, of the C library's files and of the Windows API; the short names (open,
# read, write, close, stat) also name members of the core, so only their global form counts.
set(_functions
    "pread" "pwrite" "preadv" "pwritev" "readv" "writev" "lseek" "fstat" "lstat" "fsync"
    "fdatasync" "ftruncate" "unlink" "mmap" "munmap" "madvise" "posix_fadvise" "posix_madvise"
    "strerror" "strerror_r" "strerror_s" "sched_getaffinity" "sysconf" "fopen" "freopen"
    "_wfopen" "_open" "_wopen" "tmpfile" "CreateFile[AW2]?" "ReadFile" "WriteFile"
    "WriteFileGather" "CloseHandle" "GetLastError" "FormatMessage[AW]?" "GetFileSizeEx"
    "GetFileType" "SetFilePointerEx" "SetEndOfFile" "MultiByteToWideChar" "WideCharToMultiByte"
    "VirtualAlloc" "GetProcessAffinityMask")
list(JOIN _functions "|" _functions)
set(_patterns
    "#[ \t]*include[ \t]*<(${_headers})>"
    "(^|[^A-Za-z0-9_.>:]|[^A-Za-z0-9_]::|std::)(${_functions})[ \t]*\\("
    "(^|[^A-Za-z0-9_])::(open|read|write|close|stat|rename|remove)[ \t]*\\("
    "(^|[^A-Za-z0-9_])(errno|EINTR|EISDIR|ENOENT|O_RDONLY|O_WRONLY|O_CREAT|O_CLOEXEC|MADV_[A-Z]+|INVALID_HANDLE_VALUE)(${_id}|$)"
    "(^|[^A-Za-z0-9_])(_WIN32|_WIN64|__linux__|__APPLE__|__MACH__|__unix__|__MINGW32__|__MINGW64__|_MSC_VER)([^A-Za-z0-9_]|$)"
    "std::(filesystem|[io]?fstream)")

file(GLOB_RECURSE _sources "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.hpp"
     "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.inc")
set(_found 0)
foreach(_source IN LISTS _sources)
  file(RELATIVE_PATH _name "${SOURCE_DIR}" "${_source}")
  if(_name MATCHES "^src/core/platform/")
    continue()
  endif()
  read_escaped_source("${_source}" _text)
  report_matching_lines("${_text}" "${_name}" "the system outside the platform layer" _patterns _found)
endforeach()
list(LENGTH _sources _count)
if(_found GREATER 0)
  message(FATAL_ERROR "${_found} line(s) call the system outside src/core/platform/; "
                      "move them into the platform layer")
endif()
message(STATUS "platform calls: ${_count} sources checked, none outside the platform layer")
