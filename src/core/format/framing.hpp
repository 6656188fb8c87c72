// The record frame: a 32-bit little-endian length that counts itself, then the payload.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/io/interrupt.hpp"
#include "core/model/error.hpp"
#include "header_records.hpp"

namespace quorvale {

using Tag = std::array<std::uint8_t, 4>;

inline constexpr Tag kSpdTag = {'S', 'P', 'D', 0};
inline constexpr Tag kCapTag = {'C', 'A', 'P', 0};
inline constexpr Tag kNvrTag = {'N', 'V', 'R', ' '};
inline constexpr Tag kLvrTag = {'L', 'V', 'R', ' '};
inline constexpr Tag kNodTag = {'N', 'O', 'D', 0};
inline constexpr Tag kLnkTag = {'L', 'N', 'K', 0};
inline constexpr Tag kEndTag = {'E', 'N', 'D', 0};

// A record payload.  From a file it owns its bytes; from a byte buffer it is a view into that
// buffer, which the reader owns for the whole read, so the largest records are never copied.
class Payload {
  public:
    Payload() = default;
    static Payload owning(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size);
    static Payload view(std::span<const std::uint8_t> bytes);

    std::span<const std::uint8_t> bytes() const { return view_; }
    std::size_t size() const { return view_.size(); }
    const std::uint8_t* data() const { return view_.data(); }

  private:
    std::unique_ptr<std::uint8_t[]> owned_;
    std::span<const std::uint8_t> view_;
};

// Where a read takes its bytes from: a file by path (native bytes), a buffer owned by the read, or
// bytes that the caller lends for the whole read.
struct ByteSource {
    static ByteSource file(std::string path);
    static ByteSource buffer(Bytes bytes);
    // Read in place, never copied: the caller keeps the bytes alive and unchanged until the read
    // ends.
    static ByteSource borrowed(std::span<const std::uint8_t> bytes);

    bool is_file = false;
    std::string path;
    Bytes bytes;
    // Asked whenever opening or reading the file is interrupted by a signal; when it says stop,
    // the read ends with an io error.
    InterruptCheck interrupt;
    std::span<const std::uint8_t> lent;  // a borrowed source's bytes
    bool is_borrowed = false;
};

class RecordReader {
  public:
    // io without offset when the file cannot be opened.
    [[nodiscard]] static Result<RecordReader> open(ByteSource source);

    RecordReader(RecordReader&&) noexcept;
    RecordReader& operator=(RecordReader&&) noexcept;
    ~RecordReader();

    // The record name is used only in invalid_record_length.
    [[nodiscard]] Result<Payload> read_record(FixedName record_name);
    std::uint64_t offset() const { return offset_; }

    // A record read in parts, for a payload too large to hold at once.  begin_payload reads the
    // length with the checks and errors of read_record (a buffer or a regular file that holds
    // fewer bytes than that fails at once, as there) and returns the payload size; read_payload
    // then hands the payload over in order, and end_payload moves the offset past the record.
    [[nodiscard]] Result<std::size_t> begin_payload(FixedName record_name);
    // A buffer source holds the whole payload: a view of it, in place.  Empty for a file.
    std::optional<std::span<const std::uint8_t>> payload_in_place() const;
    // The next `count` bytes of the payload.  A source that ends early fails with
    // unexpected_eof at the payload start, an I/O error with io there, as read_record does.
    [[nodiscard]] Status read_payload(std::uint8_t* into, std::size_t count);
    // What is left of the payload is not wanted.  A source whose size was not known up front (a
    // pipe) is read to the payload end all the same, so that one that ends early fails as
    // read_record would.
    [[nodiscard]] Status skip_payload();
    void end_payload();

  private:
    struct Source;
    explicit RecordReader(std::unique_ptr<Source> source);
    // The 4 length bytes of the next record, checked: the payload size.
    [[nodiscard]] Result<std::size_t> read_length(FixedName record_name);
    std::unique_ptr<Source> source_;
    std::uint64_t offset_ = 0;
    // The record being read in parts: its payload size and how much of it has been handed over.
    std::size_t payload_size_ = 0;
    std::size_t payload_done_ = 0;
    bool payload_checked_ = false;  // the source was known to hold the whole payload
};

// unexpected_record_tag with the first min(4, size) bytes found, zero-filled, at `offset`.
[[nodiscard]] Status expect_tag(std::span<const std::uint8_t> payload, const Tag& tag,
                                FixedName record_name, std::uint64_t offset);

// Output through one 8192-byte buffer into a file or a growing byte buffer.
class OutputSink {
  public:
    static constexpr std::size_t kBufferSize = 8192;

    // io without offset when the file cannot be created or truncated.  `interrupt` is asked
    // whenever opening, writing or closing the file is interrupted by a signal; once it says
    // stop, the sink writes nothing more and every write fails with an io error.
    [[nodiscard]] static Result<OutputSink> to_file(const std::string& path,
                                                    InterruptCheck interrupt = {});
    static OutputSink to_bytes(std::size_t reserve);

    OutputSink(OutputSink&&) noexcept;
    OutputSink& operator=(OutputSink&&) noexcept;
    ~OutputSink();  // flushes what it can and closes the file

    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes);
    // Writes the pieces in order, after what the buffer holds; to a file in few system calls
    // (writev), without joining them first.
    [[nodiscard]] Status write_pieces(std::span<const std::span<const std::uint8_t>> pieces);
    // Whether the target is a regular file, which write_at can write anywhere in.
    bool positioned() const;
    // Writes the pieces in order from byte `offset` of a positioned target (pwritev), leaving
    // the rest of the file as it is.  Not mixed with write and write_pieces, whose buffer it
    // passes by.  Calls of one sink must not overlap.
    [[nodiscard]] Status write_at(std::uint64_t offset,
                                  std::span<const std::span<const std::uint8_t>> pieces);
    // Writes out the buffer; for a file, closes it and reports a failed close.
    [[nodiscard]] Status finish();
    // The bytes written to a byte-buffer sink, after finish().
    Bytes take_bytes();

  private:
    struct Target;
    explicit OutputSink(std::unique_ptr<Target> target);
    std::unique_ptr<Target> target_;
};

// A payload over 4294967291 bytes cannot be framed: value_out_of_range.
[[nodiscard]] Status check_frameable(std::uint64_t payload_size);
// The 4-byte frame of a payload of this size, which check_frameable accepts.
std::array<std::uint8_t, 4> record_frame(std::uint64_t payload_size);
// Frames one payload, after check_frameable.
[[nodiscard]] Status write_record(OutputSink& sink, std::span<const std::uint8_t> payload);

}  // namespace quorvale
