// The platform layer on Windows: the wide-character API, with UTF-16 paths.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform.hpp"

namespace quorvale::platform {

namespace {

// ReadFile and WriteFile take 32-bit counts: one call moves at most this much, the callers loop.
constexpr DWORD kMaxTransfer = DWORD{1} << 30;
// "An operation is not supported on a directory." (Windows 8 and later); not in every SDK's
// headers yet.
constexpr DWORD kDirectoryNotSupported = 336;

HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::unexpected<SystemError> error_of(DWORD code) {
    return std::unexpected(SystemError{static_cast<int>(code)});
}

std::unexpected<SystemError> last_error() {
    return error_of(::GetLastError());
}

// The path as UTF-16.  The bytes are UTF-8 as Python encodes file names on Windows: a lone
// surrogate, which a Windows file name may hold, comes as the three bytes of its code point.
// Anything else that is not UTF-8 (a stray byte, an overlong form, a truncated sequence) has no
// UTF-16 form: nullopt.
std::optional<std::wstring> widen(const std::string& path) {
    std::wstring out;
    out.reserve(path.size());
    const auto* s = reinterpret_cast<const unsigned char*>(path.data());
    const std::size_t n = path.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned lead = s[i];
        std::uint32_t cp;
        std::size_t length;
        if (lead < 0x80) {
            cp = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            cp = lead & 0x1Fu;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0Fu;
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            cp = lead & 0x07u;
            length = 4;
        } else {
            return std::nullopt;
        }
        if (n - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0u) != 0x80u) return std::nullopt;
            cp = cp << 6 | (s[i + k] & 0x3Fu);
        }
        const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF) return std::nullopt;
        if (cp < 0x10000) {
            out.push_back(static_cast<wchar_t>(cp));  // surrogates pass as they are
        } else {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        }
        i += length;
    }
    return out;
}

std::string narrow(const wchar_t* text, int length) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

bool is_directory(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens with CreateFileW.  Other handles may read, write, rename and delete the file meanwhile,
// as on POSIX systems; a program that holds the file without sharing it makes this fail
// (ERROR_SHARING_VIOLATION).  Windows refuses to open a directory this way with
// ERROR_ACCESS_DENIED, which is told apart from a real refusal.
[[nodiscard]] SystemResult<HANDLE> open_handle(const std::string& path, DWORD access,
                                               DWORD disposition, DWORD flags) {
    const std::optional<std::wstring> wide = widen(path);
    if (!wide) return error_of(ERROR_INVALID_NAME);
    const HANDLE handle =
        ::CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED && is_directory(*wide)) return error_of(kDirectoryNotSupported);
    return error_of(err);
}

}  // namespace

std::string describe(SystemError error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error.code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (length != 0 && text != nullptr) out = narrow(text, static_cast<int>(length));
    if (text != nullptr) ::LocalFree(text);
    // The system's texts end in a full stop and a line break; the core's messages end in neither.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
        out.pop_back();
    }
    if (!out.empty() && out.back() == '.') out.pop_back();
    if (out.empty()) return "Windows error " + std::to_string(static_cast<DWORD>(error.code));
    return out;
}

SystemError interrupted_error() {
    return SystemError{static_cast<int>(ERROR_OPERATION_ABORTED)};
}

SystemError directory_error() {
    return SystemError{static_cast<int>(kDirectoryNotSupported)};
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::CloseHandle(handle_of(handle_));
        handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
}

File::~File() {
    if (is_open()) ::CloseHandle(handle_of(handle_));
}

SystemResult<File> File::open_for_reading(const std::string& path, const InterruptCheck&) {
    auto handle = open_handle(path, GENERIC_READ, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    if (!handle) return std::unexpected(handle.error());
    return File(reinterpret_cast<std::intptr_t>(*handle));
}

SystemResult<File> File::create(const std::string& path, const InterruptCheck&) {
    // OPEN_ALWAYS and then cutting the file to nothing, as O_CREAT | O_TRUNC does: CREATE_ALWAYS
    // would refuse an existing hidden or system file.
    auto handle = open_handle(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!handle) return std::unexpected(handle.error());
    File file(reinterpret_cast<std::intptr_t>(*handle));
    // Pipes and devices have no end to move.
    if (::GetFileType(*handle) == FILE_TYPE_DISK && !::SetEndOfFile(*handle)) return last_error();
    return file;
}

SystemResult<std::size_t> File::read_some(std::span<std::uint8_t> into, const InterruptCheck&) {
    const auto size = static_cast<DWORD>(std::min<std::size_t>(into.size(), kMaxTransfer));
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), into.data(), size, &got, nullptr)) {
        const DWORD err = ::GetLastError();
        // A pipe whose writer has closed it has ended, as a POSIX pipe reads 0 bytes.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
        return error_of(err);
    }
    return got;
}

SystemResult<std::size_t> File::write_some(std::span<const std::uint8_t> bytes,
                                           const InterruptCheck&) {
    if (bytes.empty()) return 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
    DWORD put = 0;
    if (!::WriteFile(handle_of(handle_), bytes.data(), size, &put, nullptr)) return last_error();
    return put;
}

SystemResult<std::size_t> File::write_some(std::span<const std::span<const std::uint8_t>> pieces,
                                           const InterruptCheck& interrupt) {
    // WriteFileGather wants unbuffered files and whole pages: one piece per call instead.
    for (const auto& piece : pieces) {
        if (!piece.empty()) return write_some(piece, interrupt);
    }
    return 0;
}

SystemResult<std::size_t> File::write_some_at(std::uint64_t offset,
                                              std::span<const std::span<const std::uint8_t>> pieces,
                                              const InterruptCheck&) {
    // One piece per call, at its offset through an OVERLAPPED structure (synchronous handle).
    for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(piece.size(), kMaxTransfer));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD put = 0;
        if (!::WriteFile(handle_of(handle_), piece.data(), size, &put, &at)) return last_error();
        return put;
    }
    return 0;
}

SystemResult<void> File::skip(std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
        return error_of(ERROR_INVALID_PARAMETER);
    }
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(count);
    if (!::SetFilePointerEx(handle_of(handle_), distance, nullptr, FILE_CURRENT)) {
        return last_error();
    }
    return {};
}

SystemResult<FileKind> File::kind() const {
    const DWORD type = ::GetFileType(handle_of(handle_));
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return last_error();
    if (type != FILE_TYPE_DISK) return FileKind::other;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle_of(handle_), &info)) return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::directory;
    return FileKind::regular;
}

SystemResult<std::uint64_t> File::size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_of(handle_), &size)) return last_error();
    return size.QuadPart < 0 ? 0 : static_cast<std::uint64_t>(size.QuadPart);
}

SystemResult<void> File::close(const InterruptCheck&) {
    if (!is_open()) return {};
    if (!::CloseHandle(handle_of(std::exchange(handle_, kClosed)))) return last_error();
    return {};
}

void advise_huge_pages(void*, std::size_t) {
    // Large pages on Windows need a privilege and memory of their own (VirtualAlloc with
    // MEM_LARGE_PAGES), not a hint on the heap: nothing to do.
}

void* map_pages(std::size_t size, std::size_t& mapped_size) {
    if (size == 0 || size > (std::size_t{1} << 62)) return nullptr;
    constexpr std::size_t kPage = 4096;
    const std::size_t length = (size + kPage - 1) & ~(kPage - 1);
    void* const data = ::VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (data != nullptr) mapped_size = length;
    return data;
}

void unmap_pages(void* data, std::size_t /*mapped_size*/) {
    if (data != nullptr) (void)::VirtualFree(data, 0, MEM_RELEASE);
}

void discard_pages(void* data, std::size_t size, bool lazily) {
    constexpr std::uintptr_t kPage = 4096;
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t start = (first + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (first + size) & ~(kPage - 1);
    if (end <= start) return;
    void* const from = reinterpret_cast<void*>(start);
    // Reset, the pages may be taken back without being written out; unlocking pages that are not
    // locked takes them out of the working set now (the call then reports an error, which says
    // nothing here).  Decommitting them instead could fail to commit them again.
    (void)::VirtualAlloc(from, end - start, MEM_RESET, PAGE_READWRITE);
    if (!lazily) (void)::VirtualUnlock(from, end - start);
}

void on_fork(void (*)(), void (*)()) {
    // Windows processes do not fork.
}

std::uint64_t physical_memory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return status.ullTotalPhys;
}

unsigned available_cores() {
    // The affinity mask covers one processor group; a process on a machine of several groups
    // may run on all of them.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetActiveProcessorGroupCount() == 1 &&
        ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quorvale::platform
