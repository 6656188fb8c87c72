// The platform layer on POSIX systems: Linux and macOS.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "platform.hpp"
#include "platform_posix.hpp"

namespace quorvale::platform {

namespace {

// macOS refuses a read or write of more than INT_MAX bytes at once (EINVAL), Linux moves at most
// about 2 GiB: one call moves at most this much, and the callers loop.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// writev takes at most IOV_MAX pieces (1024 on Linux and macOS).
constexpr std::size_t kMaxPieces = IOV_MAX < 1024 ? IOV_MAX : 1024;

int fd_of(std::intptr_t handle) {
    return static_cast<int>(handle);
}

std::unexpected<SystemError> last_error() {
    return std::unexpected(SystemError{errno});
}

// The first pieces, empty ones left out, as writev and pwritev take them, within one call's
// limits: the number of vectors filled.
int gather(std::span<const std::span<const std::uint8_t>> pieces,
           std::array<iovec, kMaxPieces>& vectors) {
    int count = 0;
    std::size_t total = 0;
    for (const auto& piece : pieces) {
        if (static_cast<std::size_t>(count) == kMaxPieces || total == kMaxTransfer) break;
        if (piece.empty()) continue;
        const std::size_t take = std::min(piece.size(), kMaxTransfer - total);
        // The calls only read through the pointer.
        vectors[static_cast<std::size_t>(count++)] =
            iovec{const_cast<std::uint8_t*>(piece.data()), take};
        total += take;
    }
    return count;
}

// strerror_r comes in a GNU flavour (returns the text) and a POSIX one (fills the buffer, as on
// macOS); overloads pick whichever this system has.
[[maybe_unused]] const char* error_text(int rc, const char* buffer) {
    return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* error_text(const char* text, const char*) {
    return text;
}

}  // namespace

std::string describe(SystemError error) {
    char buffer[256] = {};
    const char* text = error_text(::strerror_r(error.code, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') return "error " + std::to_string(error.code);
    return text;
}

SystemError interrupted_error() {
    return SystemError{EINTR};
}

SystemError directory_error() {
    return SystemError{EISDIR};
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::close(fd_of(handle_));
        handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
}

File::~File() {
    if (is_open()) ::close(fd_of(handle_));
}

SystemResult<File> File::open_for_reading(const std::string& path,
                                          const InterruptCheck& interrupt) {
    // Opening a FIFO waits for a writer.
    const int fd =
        retry_interrupted(interrupt, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return last_error();
    File file(fd);
    // A directory opens for reading on POSIX systems; it is still not a file.
    auto kind = file.kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == FileKind::directory) return std::unexpected(directory_error());
    return file;
}

SystemResult<File> File::create(const std::string& path, const InterruptCheck& interrupt) {
    // Opening a FIFO waits for a reader.
    const int fd = retry_interrupted(interrupt, [&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    });
    if (fd < 0) return last_error();
    return File(fd);
}

SystemResult<std::size_t> File::read_some(std::span<std::uint8_t> into,
                                          const InterruptCheck& interrupt) {
    const std::size_t size = std::min(into.size(), kMaxTransfer);
    const ssize_t got =
        retry_interrupted(interrupt, [&] { return ::read(fd_of(handle_), into.data(), size); });
    if (got < 0) return last_error();
    return static_cast<std::size_t>(got);
}

SystemResult<std::size_t> File::write_some(std::span<const std::uint8_t> bytes,
                                           const InterruptCheck& interrupt) {
    const std::size_t size = std::min(bytes.size(), kMaxTransfer);
    const ssize_t put =
        retry_interrupted(interrupt, [&] { return ::write(fd_of(handle_), bytes.data(), size); });
    if (put < 0) return last_error();
    return static_cast<std::size_t>(put);
}

SystemResult<std::size_t> File::write_some(std::span<const std::span<const std::uint8_t>> pieces,
                                           const InterruptCheck& interrupt) {
    std::array<iovec, kMaxPieces> vectors;
    const int count = gather(pieces, vectors);
    if (count == 0) return 0;
    const ssize_t put = retry_interrupted(
        interrupt, [&] { return ::writev(fd_of(handle_), vectors.data(), count); });
    if (put < 0) return last_error();
    return static_cast<std::size_t>(put);
}

SystemResult<std::size_t> File::write_some_at(std::uint64_t offset,
                                              std::span<const std::span<const std::uint8_t>> pieces,
                                              const InterruptCheck& interrupt) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(SystemError{EOVERFLOW});
    }
    std::array<iovec, kMaxPieces> vectors;
    const int count = gather(pieces, vectors);
    if (count == 0) return 0;
    const ssize_t put = retry_interrupted(interrupt, [&] {
        return ::pwritev(fd_of(handle_), vectors.data(), count, static_cast<off_t>(offset));
    });
    if (put < 0) return last_error();
    return static_cast<std::size_t>(put);
}

SystemResult<void> File::skip(std::uint64_t count) {
    // off_t is 64 bits wide on every system this builds for.
    if (count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(SystemError{EOVERFLOW});
    }
    if (::lseek(fd_of(handle_), static_cast<off_t>(count), SEEK_CUR) < 0) return last_error();
    return {};
}

SystemResult<FileKind> File::kind() const {
    struct stat st{};
    if (::fstat(fd_of(handle_), &st) != 0) return last_error();
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    if (S_ISDIR(st.st_mode)) return FileKind::directory;
    return FileKind::other;
}

SystemResult<std::uint64_t> File::size() const {
    struct stat st{};
    if (::fstat(fd_of(handle_), &st) != 0) return last_error();
    return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
}

SystemResult<void> File::close(const InterruptCheck& interrupt) {
    if (!is_open()) return {};
    // An interrupted close has still released the descriptor, so it is never made again: it
    // fails only when the check says stop.
    if (::close(fd_of(std::exchange(handle_, kClosed))) == 0) return {};
    if (errno != EINTR) return last_error();
    if (interrupt.stop_requested()) return std::unexpected(interrupted_error());
    return {};
}

void advise_huge_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (size < 2 * kHuge) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

namespace {

std::size_t page_size() {
    static const std::size_t size = [] {
        const long reported = ::sysconf(_SC_PAGESIZE);
        return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{4096};
    }();
    return size;
}

}  // namespace

void* map_pages(std::size_t size, std::size_t& mapped_size) {
    constexpr std::size_t kHuge = std::size_t{1} << 21;
    const std::size_t page = page_size();
    if (size == 0 || size > (std::size_t{1} << 62)) return nullptr;
    std::size_t length = (size + page - 1) & ~(page - 1);
    const bool huge = length >= 2 * kHuge;
    if (huge) length = (length + kHuge - 1) & ~(kHuge - 1);
    // A huge-page mapping is made 2 MiB longer and trimmed to a 2 MiB boundary at both ends, so
    // that every one of its 2 MiB pages can be a huge one.
    const std::size_t extra = huge ? kHuge : 0;
    void* const mapped =
        ::mmap(nullptr, length + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(mapped);
    if (huge) {
        const std::uintptr_t aligned = (start + kHuge - 1) & ~std::uintptr_t{kHuge - 1};
        const std::size_t head = aligned - start;
        if (head != 0) (void)::munmap(mapped, head);
        if (extra - head != 0)
            (void)::munmap(reinterpret_cast<void*>(aligned + length), extra - head);
        start = aligned;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        (void)::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
#endif
    }
    mapped_size = length;
    return reinterpret_cast<void*>(start);
}

void unmap_pages(void* data, std::size_t mapped_size) {
    if (data != nullptr) (void)::munmap(data, mapped_size);
}

void discard_pages(void* data, std::size_t size, bool lazily) {
    const std::size_t page = page_size();
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t start = (first + page - 1) & ~std::uintptr_t{page - 1};
    const std::uintptr_t end = (first + size) & ~std::uintptr_t{page - 1};
    if (end <= start) return;
    void* const from = reinterpret_cast<void*>(start);
#if defined(MADV_FREE)
    // Systems without MADV_FREE (Linux before 4.5) refuse it: the pages are then simply kept.
    if (lazily) {
        (void)::madvise(from, end - start, MADV_FREE);
        return;
    }
#else
    if (lazily) return;
#endif
    (void)::madvise(from, end - start, MADV_DONTNEED);
}

void on_fork(void (*prepare)(), void (*after)()) {
    (void)::pthread_atfork(prepare, after, after);
}

std::uint64_t physical_memory() {
#if defined(_SC_PHYS_PAGES)
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    if (pages > 0) return static_cast<std::uint64_t>(pages) * page_size();
#endif
    return 0;
}

unsigned available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quorvale::platform
