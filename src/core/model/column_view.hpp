// Columns that live outside the core, described where they lie: a column is a run of chunks,
// each a slice of one array of numbers, of texts, or of indices into a dictionary of texts.
// The layouts are those of the Arrow columnar format (validity bitmaps, 32- and 64-bit text
// offsets, 16-byte text views), so that a caller's Arrow buffers are read in place; nothing
// here knows where the memory came from, and nothing is copied.
//
// The scans below check what a write needs to know before it encodes a row: nulls, the range
// of integers, the bytes and UTF-8 of texts, and that every offset, view and dictionary index
// stays within its array.  The row encoder trusts a column only after its scan found nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/format/byte_order.hpp"

namespace quorvale {

enum class NumberType : std::uint8_t {
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    float16,
    float32,
    float64,
};

constexpr bool is_integer(NumberType type) {
    return type <= NumberType::uint64;
}

constexpr std::size_t byte_width(NumberType type) {
    switch (type) {
        case NumberType::int8:
        case NumberType::uint8:
            return 1;
        case NumberType::int16:
        case NumberType::uint16:
        case NumberType::float16:
            return 2;
        case NumberType::int32:
        case NumberType::uint32:
        case NumberType::float32:
            return 4;
        default:
            return 8;
    }
}

// The binary16 value with these bits, exactly, as binary64.
double half_to_double(std::uint16_t bits);

// Element i of a number array as binary64.  Integers of more than 53 bits are rounded here;
// the scans find those before anything is encoded.
inline double number_at(NumberType type, const void* values, std::uint64_t i) {
    auto load = [&]<class T>(T) { return load_host<T>(values, i); };
    switch (type) {
        case NumberType::int8:
            return load(std::int8_t{});
        case NumberType::uint8:
            return load(std::uint8_t{});
        case NumberType::int16:
            return load(std::int16_t{});
        case NumberType::uint16:
            return load(std::uint16_t{});
        case NumberType::int32:
            return load(std::int32_t{});
        case NumberType::uint32:
            return load(std::uint32_t{});
        case NumberType::int64:
            return static_cast<double>(load(std::int64_t{}));
        case NumberType::uint64:
            return static_cast<double>(load(std::uint64_t{}));
        case NumberType::float16:
            return half_to_double(load(std::uint16_t{}));
        case NumberType::float32:
            return load(float{});
        case NumberType::float64:
            return load(double{});
    }
    return 0.0;
}

// Element i of an integer array; a uint64 value beyond the int64 range comes out negative.
inline std::int64_t integer_at(NumberType type, const void* values, std::uint64_t i) {
    auto load = [&]<class T>(T) { return static_cast<std::int64_t>(load_host<T>(values, i)); };
    switch (type) {
        case NumberType::int8:
            return load(std::int8_t{});
        case NumberType::uint8:
            return load(std::uint8_t{});
        case NumberType::int16:
            return load(std::int16_t{});
        case NumberType::uint16:
            return load(std::uint16_t{});
        case NumberType::int32:
            return load(std::int32_t{});
        case NumberType::uint32:
            return load(std::uint32_t{});
        case NumberType::int64:
            return load(std::int64_t{});
        case NumberType::uint64:
            return load(std::uint64_t{});
        default:
            return -1;
    }
}

// How an array holds its texts.
enum class TextLayout : std::uint8_t {
    offsets32,  // length + 1 signed 32-bit offsets into one data buffer
    offsets64,  // the same with 64-bit offsets
    views,      // one 16-byte view per text: the length, then the text itself when it has at
                // most 12 bytes, else a 4-byte prefix, a buffer number and an offset into it
};

// The buffers of one array of texts.  Element numbers count from the start of the buffers:
// the caller adds the array's own offset.
struct TextBuffers {
    TextLayout layout = TextLayout::offsets32;
    const void* index = nullptr;                 // the offsets, or the views
    const char* data = nullptr;                  // offsets layouts: the text bytes
    std::span<const char* const> buffers;        // views: the data buffers
    std::span<const std::int64_t> buffer_sizes;  // views: their sizes in bytes

    // Text i; only for an element whose scan found its bounds sound.
    std::string_view text(std::uint64_t i) const {
        switch (layout) {
            case TextLayout::offsets32: {
                const auto start = load_host<std::int32_t>(index, i);
                const auto end = load_host<std::int32_t>(index, i + 1);
                return {data + start, static_cast<std::size_t>(end - start)};
            }
            case TextLayout::offsets64: {
                const auto start = load_host<std::int64_t>(index, i);
                const auto end = load_host<std::int64_t>(index, i + 1);
                return {data + start, static_cast<std::size_t>(end - start)};
            }
            case TextLayout::views: {
                const char* view = static_cast<const char*>(index) + 16 * i;
                const auto length = load_host<std::int32_t>(view, 0);
                if (length <= 12) return {view + 4, static_cast<std::size_t>(length)};
                const auto buffer = load_host<std::int32_t>(view + 8, 0);
                const auto offset = load_host<std::int32_t>(view + 12, 0);
                return {buffers[static_cast<std::size_t>(buffer)] + offset,
                        static_cast<std::size_t>(length)};
            }
        }
        return {};
    }
};

enum class ChunkForm : std::uint8_t { numbers, texts, dictionary };

// A bitmap with one bit per element, least significant bit first, 1 for a value and 0 for a
// null; no bitmap means no nulls.
struct Validity {
    const std::uint8_t* bits = nullptr;
    std::int64_t null_count = 0;  // -1 when the array does not know

    bool may_have_nulls() const { return bits != nullptr && null_count != 0; }
    bool valid(std::uint64_t i) const { return (bits[i >> 3] >> (i & 7)) & 1u; }
};

// A run of rows of one column, all from one array.
struct ColumnChunk {
    ChunkForm form = ChunkForm::numbers;
    // numbers: the element type; dictionary: the type of the indices (an integer type).
    NumberType type = NumberType::float64;
    const void* values = nullptr;  // numbers, or dictionary indices
    std::uint64_t offset = 0;      // element number of the chunk's first row
    std::uint64_t length = 0;      // rows
    Validity validity;             // bit numbers count from the start of the buffers, too
    // texts: the texts; dictionary: the dictionary's texts.
    TextBuffers texts;
    // dictionary: the dictionary array's own offset, length and validity.
    std::uint64_t dictionary_offset = 0;
    std::uint64_t dictionary_length = 0;
    Validity dictionary_validity;
};

// A whole column: its chunks in row order.
class ColumnView {
  public:
    // Empty chunks are left out.
    void add(const ColumnChunk& chunk);

    std::uint64_t rows() const { return rows_; }
    std::span<const ColumnChunk> chunks() const { return chunks_; }
    // The first row of each chunk.
    std::span<const std::uint64_t> starts() const { return starts_; }

  private:
    std::vector<ColumnChunk> chunks_;
    std::vector<std::uint64_t> starts_;
    std::uint64_t rows_ = 0;
};

// An integer as its sign and magnitude, so that every 64-bit value of either kind fits.
struct WideInteger {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

struct RowValue {
    std::uint64_t row = 0;
    WideInteger value;
};

// The first row that holds a null, if any.  A dictionary row is null when its index is, or when
// the entry it refers to is.
std::optional<std::uint64_t> first_null(const ColumnView& column);

// What a write needs to know of an integer column; scanned only when it has no nulls.
struct IntegerFacts {
    std::optional<RowValue> first_outside;    // the first value outside the range asked for
    std::optional<RowValue> first_below_one;  // the first value below 1
    std::int64_t highest = 0;                 // within the range; 0 for no rows
};

// Scans a column of integers against the range [low, high].
IntegerFacts scan_integers(const ColumnView& column, std::int64_t low, std::int64_t high);

// What a write needs to know of a text column; scanned only when it has no nulls.
struct TextFacts {
    // The first row whose offsets, view or dictionary index leave its array, if any; then
    // nothing else is known.
    std::optional<std::uint64_t> first_unsound;
    // The first row whose text is not valid UTF-8, if any.
    std::optional<std::uint64_t> first_invalid_utf8;
    // The largest byte length among the texts the rows hold (dictionary entries no row refers
    // to do not count).
    std::uint64_t longest = 0;
};

TextFacts scan_texts(const ColumnView& column);

}  // namespace quorvale
