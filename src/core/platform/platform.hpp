// Everything the core asks of the operating system: files by path, reading, writing, sizes, error
// texts, pages of memory and hints about them, the machine's memory and the processors at hand.
// The rest of the core is plain C++ and calls nothing else of the system; platform_posix.cpp
// (Linux, macOS) and platform_windows.cpp implement this, and the build compiles the one for its
// target.
//
// Paths are the bytes the caller gives: the system's native bytes on POSIX systems, and UTF-8 on
// Windows, which is what Python's filesystem encoding gives there.  On Windows they are opened as
// UTF-16 through the wide-character API, so every path Python accepts works, lone surrogates
// included (encoded as Python encodes them, three bytes each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/io/interrupt.hpp"

namespace quorvale::platform {

// An error the operating system reported: errno on POSIX systems, the GetLastError code on
// Windows.
struct SystemError {
    int code = 0;
    bool operator==(const SystemError&) const = default;
};

template <class T>
using SystemResult = std::expected<T, SystemError>;

// The system's own description of the error, in UTF-8, without a line break or final full stop.
std::string describe(SystemError error);

// The error an interrupted call ends with once the interruption check says stop.
SystemError interrupted_error();
// The error of a path that names a directory where a file is wanted.
SystemError directory_error();

enum class FileKind { regular, directory, other };  // other: a pipe, a device, a socket

// One open file, closed when it is dropped.  Calls that can block (opening a FIFO, reading an
// empty pipe, writing a full one) ask `interrupt` when a signal interrupts them: the call is made
// again while it says go on, and fails with interrupted_error() once it says stop.  Windows calls
// are not interrupted by signals, so there the check is never asked.
class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // An existing file, for reading; other handles may read, write, rename or delete it meanwhile.
    // A directory fails with directory_error().
    [[nodiscard]] static SystemResult<File> open_for_reading(const std::string& path,
                                                             const InterruptCheck& interrupt);
    // A file for writing: created, or truncated when it exists.  A directory fails.
    [[nodiscard]] static SystemResult<File> create(const std::string& path,
                                                   const InterruptCheck& interrupt);

    bool is_open() const { return handle_ != kClosed; }

    // One read into `into`: the count read, 0 at the end of the file or pipe.
    [[nodiscard]] SystemResult<std::size_t> read_some(std::span<std::uint8_t> into,
                                                      const InterruptCheck& interrupt);
    // One write of the first bytes of `bytes`: the count written, at least 1 for a non-empty
    // span.  A write can stop short; the caller writes the rest.
    [[nodiscard]] SystemResult<std::size_t> write_some(std::span<const std::uint8_t> bytes,
                                                       const InterruptCheck& interrupt);
    // One gathered write of the first bytes of the pieces, in order, as few system calls as the
    // system allows: the count written, which can stop short anywhere.
    [[nodiscard]] SystemResult<std::size_t> write_some(
        std::span<const std::span<const std::uint8_t>> pieces, const InterruptCheck& interrupt);
    // The same gathered write at byte `offset` of a regular file, leaving its read/write
    // position alone; several threads may write disjoint ranges of one file at once.
    [[nodiscard]] SystemResult<std::size_t> write_some_at(
        std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces,
        const InterruptCheck& interrupt);
    // Moves the read position `count` bytes on (a regular file only).
    [[nodiscard]] SystemResult<void> skip(std::uint64_t count);

    [[nodiscard]] SystemResult<FileKind> kind() const;
    // The size of a regular file as it stands now.
    [[nodiscard]] SystemResult<std::uint64_t> size() const;

    // Closes the file and reports whether everything written reached it; the handle is released
    // whatever the outcome.  Closing a closed file succeeds.
    [[nodiscard]] SystemResult<void> close(const InterruptCheck& interrupt);

  private:
    static constexpr std::intptr_t kClosed = -1;
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kClosed;  // a descriptor, or a Windows HANDLE
};

// Columns of millions of values are filled page by page as they are read; on Linux, 2 MiB pages
// instead of 4 KiB ones save the kernel tens of thousands of faults.  Only a hint, and nothing
// where the system has no such pages.
void advise_huge_pages(void* data, std::size_t size);

// Whole pages for large buffers, mapped zero-filled, at least `size` bytes from the start; null
// when the system has no memory for them.  Mappings of 4 MiB and more start on a 2 MiB boundary
// and are advised as huge pages.  `mapped_size` is what unmap_pages takes back.
void* map_pages(std::size_t size, std::size_t& mapped_size);
void unmap_pages(void* data, std::size_t mapped_size);
// Tells the system that the contents of the whole pages within [data, data + size) are no longer
// needed, while they stay mapped: `lazily`, it may take them back when memory runs short and a
// later write cancels that (their contents are then anything); otherwise they are given back now
// and read as zero.
void discard_pages(void* data, std::size_t size, bool lazily);
// Calls `prepare` before the process forks and `after` in both processes after, so that a lock
// held by another thread is never copied held into a child.  Nothing where processes do not fork.
void on_fork(void (*prepare)(), void (*after)());

// The machine's physical memory, in bytes; 0 where the system does not tell.
std::uint64_t physical_memory();

// The processors this process may run on (its affinity mask where the system has one), at least
// 1.
unsigned available_cores();

}  // namespace quorvale::platform
