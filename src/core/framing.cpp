#include "framing.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "text.hpp"

namespace quorvale {

namespace {

constexpr std::size_t kReadBufferSize = 8192;
// A pipe gives no size up front: its payload grows from this step, geometrically, so a corrupt
// length costs at most what has arrived plus one step.
constexpr std::size_t kPipeFirstStep = 64 * 1024;
constexpr std::uint64_t kMaxPayload = 0xFFFFFFFFu - 4u;

// strerror_r comes in a GNU flavour (returns the text) and a POSIX one (fills the buffer).
[[maybe_unused]] const char* pick_error_text(int rc, const char* buffer) {
    return rc == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* pick_error_text(const char* text, const char*) {
    return text;
}

std::string describe_errno(int err) {
    char buffer[256] = {};
    return std::string(pick_error_text(strerror_r(err, buffer, sizeof buffer), buffer));
}

CoreError io_error(std::string_view what, int err) {
    std::string detail(what);
    detail.append(": ");
    detail.append(describe_errno(err));
    return CoreError::io(std::move(detail));
}

CoreError open_error(std::string_view verb, const std::string& path, int err) {
    std::string what(verb);
    what.append(" ");
    what.append(quoted(path));
    return io_error(what, err);
}

// Owns one file descriptor and closes it on every path.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileHandle() { reset(); }

    int get() const { return fd_; }
    // Closes now and reports the result; the descriptor is gone either way.  An interrupted
    // close has still released the descriptor, so it is never made again: it fails only when
    // `interrupt` says stop.
    int close_now(const InterruptCheck& interrupt) {
        if (fd_ < 0) return 0;
        if (::close(std::exchange(fd_, -1)) == 0) return 0;
        if (errno != EINTR) return errno;
        return interrupt.stop_requested() ? EINTR : 0;
    }

  private:
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    int fd_ = -1;
};

enum class ReadFailure { eof, io };

struct ReadError {
    ReadFailure failure;
    int err = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Payload and ByteSource

Payload Payload::owning(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size) {
    Payload p;
    p.view_ = std::span<const std::uint8_t>(bytes.get(), size);
    p.owned_ = std::move(bytes);
    return p;
}

Payload Payload::view(std::span<const std::uint8_t> bytes) {
    Payload p;
    p.view_ = bytes;
    return p;
}

ByteSource ByteSource::file(std::string path) {
    ByteSource s;
    s.is_file = true;
    s.path = std::move(path);
    return s;
}

ByteSource ByteSource::buffer(Bytes bytes) {
    ByteSource s;
    s.is_file = false;
    s.bytes = std::move(bytes);
    return s;
}

// ---------------------------------------------------------------------------------------------
// RecordReader

struct RecordReader::Source {
    bool is_file = false;
    InterruptCheck interrupt;

    // Byte buffer source: the bytes and the position of the next unread byte.
    Bytes bytes;
    std::size_t position = 0;

    // File source.
    FileHandle file;
    bool regular = false;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t buffer_begin = 0;
    std::size_t buffer_end = 0;

    std::size_t buffered() const { return buffer_end - buffer_begin; }

    // One read(2), made again when interrupted unless the check says stop; returns the count,
    // 0 at the end, -1 on error.
    ssize_t read_some(std::uint8_t* into, std::size_t size, int& err) const {
        const int fd = file.get();
        ssize_t got = retry_interrupted(interrupt, [&] { return ::read(fd, into, size); });
        if (got < 0) err = errno;
        return got;
    }

    // Fills `into` completely from the file, bypassing the buffer.
    std::optional<ReadError> read_direct(std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            int err = 0;
            ssize_t got = read_some(into, size, err);
            if (got < 0) return ReadError{ReadFailure::io, err};
            if (got == 0) return ReadError{ReadFailure::eof};
            into += got;
            size -= static_cast<std::size_t>(got);
        }
        return std::nullopt;
    }

    // Small reads go through the 8 KiB buffer.
    std::optional<ReadError> read_buffered(std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            if (buffered() == 0) {
                int err = 0;
                ssize_t got = read_some(buffer.get(), kReadBufferSize, err);
                if (got < 0) return ReadError{ReadFailure::io, err};
                if (got == 0) return ReadError{ReadFailure::eof};
                buffer_begin = 0;
                buffer_end = static_cast<std::size_t>(got);
            }
            std::size_t take = std::min(size, buffered());
            std::memcpy(into, buffer.get() + buffer_begin, take);
            buffer_begin += take;
            into += take;
            size -= take;
        }
        return std::nullopt;
    }

    // What is buffered goes first, the rest straight from the file into `into`.
    std::optional<ReadError> read_payload_into(std::uint8_t* into, std::size_t size) {
        std::size_t take = std::min(size, buffered());
        if (take != 0) std::memcpy(into, buffer.get() + buffer_begin, take);
        buffer_begin += take;
        return read_direct(into + take, size - take);
    }

    // Bytes a regular file still holds beyond `consumed`, as it stands now.
    std::optional<std::uint64_t> file_bytes_left(std::uint64_t consumed) const {
        struct stat st{};
        if (::fstat(file.get(), &st) != 0 || st.st_size < 0) return std::nullopt;
        auto size = static_cast<std::uint64_t>(st.st_size);
        return size > consumed ? size - consumed : 0;
    }
};

RecordReader::RecordReader(std::unique_ptr<Source> source) : source_(std::move(source)) {}
RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&&) noexcept = default;
RecordReader::~RecordReader() = default;

Result<RecordReader> RecordReader::open(ByteSource source) {
    auto s = std::make_unique<Source>();
    if (!source.is_file) {
        s->bytes = std::move(source.bytes);
        return RecordReader(std::move(s));
    }
    s->is_file = true;
    s->interrupt = source.interrupt;
    const char* path = source.path.c_str();
    // Opening a FIFO waits for a writer.
    const int fd =
        retry_interrupted(s->interrupt, [&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return fail(open_error("cannot open", source.path, errno));
    s->file = FileHandle(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(open_error("cannot open", source.path, errno));
    // A directory opens for reading on some systems; it is still not a file.
    if (S_ISDIR(st.st_mode)) return fail(open_error("cannot open", source.path, EISDIR));
    s->regular = S_ISREG(st.st_mode);
    s->buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    return RecordReader(std::move(s));
}

Result<Payload> RecordReader::read_record(FixedName record_name) {
    Source& s = *source_;
    const std::uint64_t start = offset_;

    std::uint8_t prefix[4];
    if (!s.is_file) {
        if (s.bytes.size() - s.position < 4) return fail(CoreError::unexpected_eof().at(start));
        std::memcpy(prefix, s.bytes.data() + s.position, 4);
        s.position += 4;
    } else if (auto e = s.read_buffered(prefix, 4)) {
        if (e->failure == ReadFailure::eof) return fail(CoreError::unexpected_eof().at(start));
        return fail(io_error("read failed", e->err).at(start));
    }
    offset_ += 4;

    const std::uint32_t length =
        static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
        static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
    if (length < 4) return fail(CoreError::invalid_record_length(record_name, length).at(start));
    const std::size_t size = length - 4u;
    const std::uint64_t payload_start = offset_;

    if (!s.is_file) {
        // A length beyond the input is caught before anything is allocated.
        if (s.bytes.size() - s.position < size) {
            return fail(CoreError::unexpected_eof().at(payload_start));
        }
        Payload p = Payload::view({s.bytes.data() + s.position, size});
        s.position += size;
        offset_ += size;
        return p;
    }

    auto read_failed = [&](const ReadError& e) {
        if (e.failure == ReadFailure::eof) {
            return fail(CoreError::unexpected_eof().at(payload_start));
        }
        return fail(io_error("read failed", e.err).at(payload_start));
    };

    if (size == 0) return Payload::owning(nullptr, 0);

    // A regular file tells its size, so a length beyond it is caught before allocating.
    std::optional<std::uint64_t> left;
    if (s.regular && size > s.buffered()) left = s.file_bytes_left(offset_ + s.buffered());
    if (size <= s.buffered() || left) {
        if (size > s.buffered() && *left < size - s.buffered()) {
            return fail(CoreError::unexpected_eof().at(payload_start));
        }
        auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        if (auto e = s.read_payload_into(bytes.get(), size)) return read_failed(*e);
        offset_ += size;
        return Payload::owning(std::move(bytes), size);
    }

    // Pipes and devices give no size: grow the payload as its bytes arrive.
    std::size_t capacity = std::min(size, std::max(kPipeFirstStep, s.buffered()));
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::size_t filled = std::min(size, s.buffered());
    if (filled != 0) std::memcpy(bytes.get(), s.buffer.get() + s.buffer_begin, filled);
    s.buffer_begin += filled;
    while (filled < size) {
        if (filled == capacity) {
            std::size_t grown = std::min(size, capacity * 2);
            auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
            std::memcpy(larger.get(), bytes.get(), filled);
            bytes = std::move(larger);
            capacity = grown;
        }
        int err = 0;
        ssize_t got = s.read_some(bytes.get() + filled, capacity - filled, err);
        if (got < 0) return read_failed(ReadError{ReadFailure::io, err});
        if (got == 0) return read_failed(ReadError{ReadFailure::eof});
        filled += static_cast<std::size_t>(got);
    }
    offset_ += size;
    return Payload::owning(std::move(bytes), size);
}

Status expect_tag(std::span<const std::uint8_t> payload, const Tag& tag, FixedName record_name,
                  std::uint64_t offset) {
    if (payload.size() >= 4 && std::equal(tag.begin(), tag.end(), payload.begin())) return {};
    std::array<std::uint8_t, 4> found{};
    std::copy_n(payload.begin(), std::min<std::size_t>(4, payload.size()), found.begin());
    return fail(CoreError::unexpected_record_tag(record_name, found).at(offset));
}

// ---------------------------------------------------------------------------------------------
// OutputSink

struct OutputSink::Target {
    bool is_file = false;
    FileHandle file;
    InterruptCheck interrupt;
    // Set once the check said stop: nothing more is written, so that flushing on the way out
    // cannot block again.
    bool stopped = false;
    bool positioned = false;  // a regular file, which takes writes at any offset
    Bytes bytes;
    std::array<std::uint8_t, kBufferSize> buffer;
    std::size_t used = 0;
    bool finished = false;

    Status write_out(const std::uint8_t* data, std::size_t size) {
        if (!is_file) {
            // At least double: an insert that only just fits a large record would leave the
            // few bytes after it to copy the whole output once more.
            if (size > bytes.capacity() - bytes.size()) {
                bytes.reserve(std::max(bytes.capacity() * 2, bytes.size() + size));
            }
            bytes.insert(bytes.end(), data, data + size);
            return {};
        }
        if (stopped) return fail(io_error("write failed", EINTR));
        const int fd = file.get();
        while (size > 0) {
            ssize_t put = retry_interrupted(interrupt, [&] { return ::write(fd, data, size); });
            if (put < 0) {
                const int err = errno;
                stopped = err == EINTR;
                return fail(io_error("write failed", err));
            }
            data += put;
            size -= static_cast<std::size_t>(put);
            // A signal that arrives once part of a write went through (a pipe that took some
            // of it) cuts the write short instead of failing it: the check is asked before the
            // rest can block again.
            if (size > 0 && interrupt.stop_requested()) {
                stopped = true;
                return fail(io_error("write failed", EINTR));
            }
        }
        return {};
    }

    // writev (or pwritev at `offset`, when given) with as many pieces as it takes at a time,
    // continuing after a short write.
    Status write_out_pieces(std::span<const std::span<const std::uint8_t>> pieces,
                            std::optional<std::uint64_t> offset = std::nullopt) {
        if (!is_file) {
            std::size_t total = 0;
            for (const auto& piece : pieces) total += piece.size();
            if (total > bytes.capacity() - bytes.size()) {
                bytes.reserve(std::max(bytes.capacity() * 2, bytes.size() + total));
            }
            for (const auto& piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
            return {};
        }
        constexpr std::size_t kMaxVectors = IOV_MAX < 1024 ? IOV_MAX : 1024;
        std::array<iovec, kMaxVectors> vectors;
        std::size_t next = 0;       // the first piece not yet wholly written
        std::size_t done_head = 0;  // bytes of that piece already written
        while (next < pieces.size()) {
            std::size_t count = 0;
            std::size_t asked = 0;
            for (std::size_t i = next; i < pieces.size() && count < kMaxVectors; ++i) {
                const std::size_t skip = i == next ? done_head : 0;
                if (pieces[i].size() == skip) continue;
                vectors[count++] = iovec{const_cast<std::uint8_t*>(pieces[i].data()) + skip,
                                         pieces[i].size() - skip};
                asked += pieces[i].size() - skip;
            }
            if (count == 0) break;
            if (stopped) return fail(io_error("write failed", EINTR));
            const ssize_t put = retry_interrupted(interrupt, [&] {
                const int n = static_cast<int>(count);
                return offset
                           ? ::pwritev(file.get(), vectors.data(), n, static_cast<off_t>(*offset))
                           : ::writev(file.get(), vectors.data(), n);
            });
            if (put < 0) {
                const int err = errno;
                stopped = err == EINTR;
                return fail(io_error("write failed", err));
            }
            if (offset) *offset += static_cast<std::uint64_t>(put);
            auto left = static_cast<std::size_t>(put);
            while (next < pieces.size() && left >= pieces[next].size() - done_head) {
                left -= pieces[next].size() - done_head;
                done_head = 0;
                ++next;
            }
            done_head += left;
            // As in write_out: a write cut short (by a signal, once part of it went through)
            // asks the check before the rest can block again.
            if (static_cast<std::size_t>(put) < asked && interrupt.stop_requested()) {
                stopped = true;
                return fail(io_error("write failed", EINTR));
            }
        }
        return {};
    }

    Status flush() {
        // Whatever the outcome, the buffer is handed on once: a failed write is not retried.
        std::size_t size = std::exchange(used, 0);
        return write_out(buffer.data(), size);
    }
};

OutputSink::OutputSink(std::unique_ptr<Target> target) : target_(std::move(target)) {}
OutputSink::OutputSink(OutputSink&&) noexcept = default;
OutputSink& OutputSink::operator=(OutputSink&&) noexcept = default;

OutputSink::~OutputSink() {
    if (target_ && !target_->finished) {
        // A failed write leaves in the file what reached the buffer; errors here have no taker.
        (void)target_->flush();
        (void)target_->file.close_now(target_->interrupt);
    }
}

Result<OutputSink> OutputSink::to_file(const std::string& path, InterruptCheck interrupt) {
    // Opening a FIFO waits for a reader.
    const int fd = retry_interrupted(interrupt, [&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    });
    if (fd < 0) return fail(open_error("cannot create", path, errno));
    auto t = std::make_unique<Target>();
    t->is_file = true;
    t->interrupt = interrupt;
    t->file = FileHandle(fd);
    struct stat st{};
    t->positioned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    return OutputSink(std::move(t));
}

OutputSink OutputSink::to_bytes(std::size_t reserve) {
    auto t = std::make_unique<Target>();
    t->bytes.reserve(reserve);
    return OutputSink(std::move(t));
}

Status OutputSink::write(std::span<const std::uint8_t> bytes) {
    Target& t = *target_;
    if (bytes.size() > kBufferSize - t.used) {
        if (auto s = t.flush(); !s) return s;
    }
    if (bytes.size() >= kBufferSize) return t.write_out(bytes.data(), bytes.size());
    if (!bytes.empty()) std::memcpy(t.buffer.data() + t.used, bytes.data(), bytes.size());
    t.used += bytes.size();
    return {};
}

Status OutputSink::write_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
    Target& t = *target_;
    if (auto s = t.flush(); !s) return s;
    return t.write_out_pieces(pieces);
}

bool OutputSink::positioned() const {
    return target_->positioned;
}

Status OutputSink::write_at(std::uint64_t offset,
                            std::span<const std::span<const std::uint8_t>> pieces) {
    return target_->write_out_pieces(pieces, offset);
}

Status OutputSink::finish() {
    Target& t = *target_;
    t.finished = true;
    Status flushed = t.flush();
    int close_err = t.file.close_now(t.interrupt);
    if (!flushed) return flushed;
    if (close_err != 0) return fail(io_error("close failed", close_err));
    return {};
}

Bytes OutputSink::take_bytes() {
    return std::move(target_->bytes);
}

Status check_frameable(std::uint64_t payload_size) {
    if (payload_size <= kMaxPayload) return {};
    std::string detail = "record payload of ";
    append_decimal(detail, payload_size);
    detail.append(" bytes exceeds the largest a record can frame, ");
    append_decimal(detail, kMaxPayload);
    detail.append(" bytes");
    return fail(CoreError::value_out_of_range(std::move(detail)));
}

std::array<std::uint8_t, 4> record_frame(std::uint64_t payload_size) {
    const auto length = static_cast<std::uint32_t>(payload_size + 4);
    return {
        static_cast<std::uint8_t>(length),
        static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 24),
    };
}

Status write_record(OutputSink& sink, std::span<const std::uint8_t> payload) {
    if (auto s = check_frameable(payload.size()); !s) return s;
    if (auto s = sink.write(record_frame(payload.size())); !s) return s;
    return sink.write(payload);
}

}  // namespace quorvale
