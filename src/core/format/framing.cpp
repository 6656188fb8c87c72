#include "framing.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "byte_order.hpp"
#include "core/platform/platform.hpp"
#include "text.hpp"

namespace quorvale {

namespace {

constexpr std::size_t kReadBufferSize = 8192;
// A pipe gives no size up front: its payload grows from this step, geometrically, so a corrupt
// length costs at most what has arrived plus one step.
constexpr std::size_t kPipeFirstStep = 64 * 1024;
constexpr std::uint64_t kMaxPayload = 0xFFFFFFFFu - 4u;

CoreError io_error(std::string_view what, platform::SystemError err) {
    std::string detail(what);
    detail.append(": ");
    detail.append(platform::describe(err));
    return CoreError::io(std::move(detail));
}

CoreError open_error(std::string_view verb, const std::string& path, platform::SystemError err) {
    std::string what(verb);
    what.append(" ");
    what.append(quoted(path));
    return io_error(what, err);
}

enum class ReadFailure { eof, io };

struct ReadError {
    ReadFailure failure;
    platform::SystemError err{};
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

ByteSource ByteSource::borrowed(std::span<const std::uint8_t> bytes) {
    ByteSource s;
    s.is_file = false;
    s.is_borrowed = true;
    s.lent = bytes;
    return s;
}

// ---------------------------------------------------------------------------------------------
// RecordReader

struct RecordReader::Source {
    bool is_file = false;
    InterruptCheck interrupt;

    // Byte buffer source: the bytes (owned, or lent by the caller) and the position of the next
    // unread byte.
    Bytes owned;
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;

    // File source.
    platform::File file;
    bool regular = false;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t buffer_begin = 0;
    std::size_t buffer_end = 0;

    std::size_t buffered() const { return buffer_end - buffer_begin; }

    // One read, made again when interrupted unless the check says stop: the count, 0 at the
    // end.
    [[nodiscard]] platform::SystemResult<std::size_t> read_some(std::uint8_t* into,
                                                                std::size_t size) {
        return file.read_some({into, size}, interrupt);
    }

    // Fills `into` completely from the file, bypassing the buffer.
    std::optional<ReadError> read_direct(std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            auto got = read_some(into, size);
            if (!got) return ReadError{ReadFailure::io, got.error()};
            if (*got == 0) return ReadError{ReadFailure::eof};
            into += *got;
            size -= *got;
        }
        return std::nullopt;
    }

    // Small reads go through the 8 KiB buffer.
    std::optional<ReadError> read_buffered(std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            if (buffered() == 0) {
                auto got = read_some(buffer.get(), kReadBufferSize);
                if (!got) return ReadError{ReadFailure::io, got.error()};
                if (*got == 0) return ReadError{ReadFailure::eof};
                buffer_begin = 0;
                buffer_end = *got;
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
        auto size = file.size();
        if (!size) return std::nullopt;
        return *size > consumed ? *size - consumed : 0;
    }
};

RecordReader::RecordReader(std::unique_ptr<Source> source) : source_(std::move(source)) {}
RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&&) noexcept = default;
RecordReader::~RecordReader() = default;

Result<RecordReader> RecordReader::open(ByteSource source) {
    auto s = std::make_unique<Source>();
    if (!source.is_file) {
        if (source.is_borrowed) {
            s->bytes = source.lent;
        } else {
            s->owned = std::move(source.bytes);
            s->bytes = s->owned;
        }
        return RecordReader(std::move(s));
    }
    s->is_file = true;
    s->interrupt = source.interrupt;
    // A directory is refused here, as every other path that names no file.
    auto file = platform::File::open_for_reading(source.path, s->interrupt);
    if (!file) return fail(open_error("cannot open", source.path, file.error()));
    s->file = std::move(*file);
    auto kind = s->file.kind();
    if (!kind) return fail(open_error("cannot open", source.path, kind.error()));
    s->regular = *kind == platform::FileKind::regular;
    s->buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    return RecordReader(std::move(s));
}

Result<std::size_t> RecordReader::read_length(FixedName record_name) {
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

    const std::uint32_t length = load_le32(prefix);
    if (length < 4) return fail(CoreError::invalid_record_length(record_name, length).at(start));
    return std::size_t{length - 4u};
}

Result<Payload> RecordReader::read_record(FixedName record_name) {
    Source& s = *source_;
    QV_ASSIGN_OR_RETURN(const std::size_t size, read_length(record_name));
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
        auto got = s.read_some(bytes.get() + filled, capacity - filled);
        if (!got) return read_failed(ReadError{ReadFailure::io, got.error()});
        if (*got == 0) return read_failed(ReadError{ReadFailure::eof});
        filled += *got;
    }
    offset_ += size;
    return Payload::owning(std::move(bytes), size);
}

Result<std::size_t> RecordReader::begin_payload(FixedName record_name) {
    Source& s = *source_;
    QV_ASSIGN_OR_RETURN(const std::size_t size, read_length(record_name));

    // As read_record: a source that tells its size and is too short fails before any of the
    // payload is read.
    payload_checked_ = true;
    if (!s.is_file) {
        if (s.bytes.size() - s.position < size) {
            return fail(CoreError::unexpected_eof().at(offset_));
        }
    } else if (size > s.buffered()) {
        std::optional<std::uint64_t> left;
        if (s.regular) left = s.file_bytes_left(offset_ + s.buffered());
        if (left && *left < size - s.buffered()) {
            return fail(CoreError::unexpected_eof().at(offset_));
        }
        payload_checked_ = left.has_value();
    }
    payload_size_ = size;
    payload_done_ = 0;
    return size;
}

std::optional<std::span<const std::uint8_t>> RecordReader::payload_in_place() const {
    const Source& s = *source_;
    if (s.is_file) return std::nullopt;
    return s.bytes.subspan(s.position, payload_size_);
}

Status RecordReader::read_payload(std::uint8_t* into, std::size_t count) {
    Source& s = *source_;
    if (count > payload_size_ - payload_done_) {
        return fail(CoreError::unexpected_eof().at(offset_));
    }
    if (!s.is_file) {
        if (count != 0) std::memcpy(into, s.bytes.data() + s.position + payload_done_, count);
    } else if (auto e = s.read_payload_into(into, count)) {
        if (e->failure == ReadFailure::eof) return fail(CoreError::unexpected_eof().at(offset_));
        return fail(io_error("read failed", e->err).at(offset_));
    }
    payload_done_ += count;
    return {};
}

Status RecordReader::skip_payload() {
    Source& s = *source_;
    if (payload_checked_) {
        // The size was checked when the payload began: move past the rest without reading it.
        std::size_t rest = payload_size_ - payload_done_;
        if (s.is_file) {
            const std::size_t take = std::min(rest, s.buffered());
            s.buffer_begin += take;
            rest -= take;
            if (rest != 0) {
                if (auto moved = s.file.skip(rest); !moved) {
                    return fail(io_error("seek failed", moved.error()).at(offset_));
                }
            }
        }
        payload_done_ = payload_size_;
        return {};
    }
    std::uint8_t scratch[kReadBufferSize];
    while (payload_done_ < payload_size_) {
        const std::size_t take = std::min(sizeof scratch, payload_size_ - payload_done_);
        QV_TRY(read_payload(scratch, take));
    }
    return {};
}

void RecordReader::end_payload() {
    Source& s = *source_;
    if (!s.is_file) s.position += payload_size_;
    offset_ += payload_size_;
    payload_size_ = payload_done_ = 0;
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
    platform::File file;
    InterruptCheck interrupt;
    // Set once the check said stop: nothing more is written, so that flushing on the way out
    // cannot block again.
    bool stopped = false;
    bool positioned = false;  // a regular file, which takes writes at any offset
    Bytes bytes;
    std::array<std::uint8_t, kBufferSize> buffer;
    std::size_t used = 0;
    bool finished = false;

    [[nodiscard]] Status write_out(const std::uint8_t* data, std::size_t size) {
        if (!is_file) {
            // At least double: an insert that only just fits a large record would leave the
            // few bytes after it to copy the whole output once more.
            if (size > bytes.capacity() - bytes.size()) {
                bytes.reserve(std::max(bytes.capacity() * 2, bytes.size() + size));
            }
            bytes.insert(bytes.end(), data, data + size);
            return {};
        }
        if (stopped) return fail(io_error("write failed", platform::interrupted_error()));
        while (size > 0) {
            auto put = file.write_some({data, size}, interrupt);
            if (!put) {
                stopped = put.error() == platform::interrupted_error();
                return fail(io_error("write failed", put.error()));
            }
            data += *put;
            size -= *put;
            // A signal that arrives once part of a write went through (a pipe that took some
            // of it) cuts the write short instead of failing it: the check is asked before the
            // rest can block again.
            if (size > 0 && interrupt.stop_requested()) {
                stopped = true;
                return fail(io_error("write failed", platform::interrupted_error()));
            }
        }
        return {};
    }

    // A gathered write (at `offset`, when given) of as many pieces as the system takes at a
    // time, continuing after a short write.
    [[nodiscard]] Status write_out_pieces(std::span<const std::span<const std::uint8_t>> pieces,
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
        std::vector<std::span<const std::uint8_t>> rest(pieces.begin(), pieces.end());
        std::size_t next = 0;  // the first piece not yet wholly written
        while (next < rest.size()) {
            if (rest[next].empty()) {
                ++next;
                continue;
            }
            if (stopped) return fail(io_error("write failed", platform::interrupted_error()));
            const std::span<const std::span<const std::uint8_t>> left(rest.data() + next,
                                                                      rest.size() - next);
            std::size_t asked = 0;
            for (const auto& piece : left) asked += piece.size();
            auto put = offset ? file.write_some_at(*offset, left, interrupt)
                              : file.write_some(left, interrupt);
            if (!put) {
                stopped = put.error() == platform::interrupted_error();
                return fail(io_error("write failed", put.error()));
            }
            if (offset) *offset += *put;
            std::size_t done = *put;
            while (next < rest.size() && done >= rest[next].size()) {
                done -= rest[next].size();
                ++next;
            }
            if (next < rest.size()) rest[next] = rest[next].subspan(done);
            // As in write_out: a write cut short (by a signal, once part of it went through)
            // asks the check before the rest can block again.
            if (*put < asked && interrupt.stop_requested()) {
                stopped = true;
                return fail(io_error("write failed", platform::interrupted_error()));
            }
        }
        return {};
    }

    [[nodiscard]] Status flush() {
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
        (void)target_->file.close(target_->interrupt);
    }
}

Result<OutputSink> OutputSink::to_file(const std::string& path, InterruptCheck interrupt) {
    auto file = platform::File::create(path, interrupt);
    if (!file) return fail(open_error("cannot create", path, file.error()));
    auto t = std::make_unique<Target>();
    t->is_file = true;
    t->interrupt = interrupt;
    t->file = std::move(*file);
    auto kind = t->file.kind();
    t->positioned = kind && *kind == platform::FileKind::regular;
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
        QV_TRY(t.flush());
    }
    if (bytes.size() >= kBufferSize) return t.write_out(bytes.data(), bytes.size());
    if (!bytes.empty()) std::memcpy(t.buffer.data() + t.used, bytes.data(), bytes.size());
    t.used += bytes.size();
    return {};
}

Status OutputSink::write_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
    Target& t = *target_;
    QV_TRY(t.flush());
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
    auto closed = t.file.close(t.interrupt);
    if (!flushed) return flushed;
    if (!closed) return fail(io_error("close failed", closed.error()));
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
    std::array<std::uint8_t, 4> frame;
    store_le32(frame.data(), static_cast<std::uint32_t>(payload_size + 4));
    return frame;
}

Status write_record(OutputSink& sink, std::span<const std::uint8_t> payload) {
    QV_TRY(check_frameable(payload.size()));
    QV_TRY(sink.write(record_frame(payload.size())));
    return sink.write(payload);
}

}  // namespace quorvale
