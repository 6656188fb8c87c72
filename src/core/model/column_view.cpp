/*
 * Checks the columns a caller hands over as chunks, so that later code can rely on their values.
 * ColumnView::add strings the chunks together and keeps the column row at which each one starts.
 * first_null, scan_integers and scan_texts then walk the chunks in order and report the earliest
 * offending row, counted over the whole column. The two scans do not look at validity bitmaps, so
 * what lies behind a null row is judged like any other value, and first_null has to be asked
 * separately. The scans collect facts and refuse nothing themselves; a text with unsound bounds is
 * the one finding that ends a scan early.
 */
#include "column_view.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/format/byte_order.hpp"
#include "core/format/text.hpp"

namespace quorvale {

namespace {

// Calls fn(T{}) with T the integer type of `type`; false for a floating type.
template <class Fn>
bool with_integer_type(NumberType type, Fn&& fn) {
    // The value given to fn is always zero and only carries the type, so that a generic lambda can
    // be instantiated once for each width.
    switch (type) {
        case NumberType::int8:
            fn(std::int8_t{});
            return true;
        case NumberType::uint8:
            fn(std::uint8_t{});
            return true;
        case NumberType::int16:
            fn(std::int16_t{});
            return true;
        case NumberType::uint16:
            fn(std::uint16_t{});
            return true;
        case NumberType::int32:
            fn(std::int32_t{});
            return true;
        case NumberType::uint32:
            fn(std::uint32_t{});
            return true;
        case NumberType::int64:
            fn(std::int64_t{});
            return true;
        case NumberType::uint64:
            fn(std::uint64_t{});
            return true;
        default:
            return false;
    }
}

// Splits a value into a sign flag and a magnitude, so that both negative numbers and uint64 values
// above the int64 range fit one type.
template <class T>
WideInteger widen(T v) {
    if constexpr (std::is_signed_v<T>) {
        // Subtracting in uint64 gives the magnitude without signed overflow, even for the smallest
        // int64: -128 converts to 2^64 - 128, and 0 minus that wraps to 128.
        if (v < 0) return {true, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v)};
    }
    return {false, static_cast<std::uint64_t>(v)};
}

// The first 0 bit among bits [from, from + count), relative to `from`.
std::optional<std::uint64_t> first_zero_bit(const std::uint8_t* bits, std::uint64_t from,
                                            std::uint64_t count) {
    // With from = 5 and count = 100, bits 5 to 7 are tested singly, one word covers bits 8 to 71,
    // and the last 33 bits are again tested singly.
    std::uint64_t i = 0;
    // Bit by bit up to a byte boundary, then whole bytes, then the rest bit by bit.
    while (i < count && ((from + i) & 7) != 0) {
        const std::uint64_t b = from + i;
        if (((bits[b >> 3] >> (b & 7)) & 1u) == 0) return i;
        ++i;
    }
    // The loop above has made from + i a multiple of 8, so the word starts on a whole byte; asking
    // for 64 remaining bits keeps the eight-byte load inside the range.
    while (count - i >= 64) {
        // Bit k of a validity bitmap is bit k % 8 of byte k / 8: a little-endian word.
        const std::uint64_t word = load_le64(bits + ((from + i) >> 3));
        if (word != ~std::uint64_t{0}) {
            // The number of one bits below the lowest zero is that zero's position, and it is
            // under 64 because the word is not all ones.
            return i + static_cast<std::uint64_t>(std::countr_one(word));
        }
        i += 64;
    }
    for (; i < count; ++i) {
        const std::uint64_t b = from + i;
        if (((bits[b >> 3] >> (b & 7)) & 1u) == 0) return i;
    }
    return std::nullopt;
}

// Dictionary index `i` of a chunk; negative when it cannot be one.
std::int64_t dictionary_index(const ColumnChunk& chunk, std::uint64_t i) {
    return integer_at(chunk.type, chunk.values, i);
}

// True for bytes 0x80 to 0xBF, which UTF-8 uses only after the first byte of a character.
bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u;
}

// Bounds of text i of an offsets layout, or nothing when they go backwards or below 0.
template <class Offset>
std::optional<std::pair<std::int64_t, std::int64_t>> text_bounds(const void* offsets,
                                                                 std::uint64_t i) {
    // Text i lies between offsets i and i + 1, so n texts need n + 1 offsets. With offsets 0, 3,
    // 3, 7, text 1 runs from 3 to 3: empty, but sound.
    const auto start = static_cast<std::int64_t>(load_host<Offset>(offsets, i));
    const auto end = static_cast<std::int64_t>(load_host<Offset>(offsets, i + 1));
    if (start < 0 || end < start) return std::nullopt;
    return std::pair{start, end};
}

// What is known of one text: its length in bytes, or -1 when its bounds are unsound; and
// whether it is valid UTF-8.
struct TextEntry {
    std::int64_t length = -1;
    bool utf8 = false;
};

// Looks at one text without knowing its neighbours. i counts from the start of the index buffer,
// so callers add the chunk's or the dictionary's offset first. The bounds are checked before any
// byte is read, and a default entry (length -1, not UTF-8) reports unsound ones.
TextEntry text_entry(const TextBuffers& texts, std::uint64_t i) {
    switch (texts.layout) {
        case TextLayout::offsets32:
        case TextLayout::offsets64: {
            auto bounds = texts.layout == TextLayout::offsets32
                              ? text_bounds<std::int32_t>(texts.index, i)
                              : text_bounds<std::int64_t>(texts.index, i);
            if (!bounds) return {};
            const std::string_view text(texts.data + bounds->first,
                                        static_cast<std::size_t>(bounds->second - bounds->first));
            return {bounds->second - bounds->first, is_valid_utf8(text)};
        }
        case TextLayout::views: {
            // A view takes 16 bytes and starts with the length. Up to 12 bytes of text sit in the
            // view itself and need no further check; a longer text has its buffer number at byte 8
            // and its offset at byte 12.
            const char* view = static_cast<const char*>(texts.index) + 16 * i;
            const auto length = load_host<std::int32_t>(view, 0);
            if (length < 0) return {};
            if (length > 12) {
                const auto buffer = load_host<std::int32_t>(view + 8, 0);
                const auto offset = load_host<std::int32_t>(view + 12, 0);
                // The buffer number is checked before it indexes buffer_sizes, which must have an
                // entry for every buffer. The end of the text is added up in 64 bits, since two
                // 32-bit values near their maximum would overflow an int32.
                if (buffer < 0 || static_cast<std::size_t>(buffer) >= texts.buffers.size() ||
                    offset < 0 ||
                    std::int64_t{offset} + length >
                        texts.buffer_sizes[static_cast<std::size_t>(buffer)]) {
                    return {};
                }
            }
            return {length, is_valid_utf8(texts.text(i))};
        }
    }
    return {};
}

// The texts of a chunk in an offsets layout: the bounds of every row, then the UTF-8 of all its
// bytes at once, row by row only when that finds a fault.
template <class Offset>
void scan_offset_texts(const ColumnChunk& chunk, std::uint64_t row0, TextFacts& facts) {
    // From here on offset 0 belongs to the chunk's first row. text_entry further down takes the
    // unshifted buffer instead, hence its chunk.offset + i.
    const void* offsets = static_cast<const Offset*>(chunk.texts.index) + chunk.offset;
    const std::uint64_t n = chunk.length;
    // Each row's end is the next row's start, so one offset is loaded per row. Only the first
    // needs the test against 0, because no later one may be smaller than the one before it.
    std::int64_t previous = static_cast<std::int64_t>(load_host<Offset>(offsets, 0));
    if (previous < 0) {
        facts.first_unsound = row0;
        return;
    }
    const std::int64_t first = previous;
    std::uint64_t longest = 0;
    bool starts_inside_a_character = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto end = static_cast<std::int64_t>(load_host<Offset>(offsets, i + 1));
        if (end < previous) {
            facts.first_unsound = row0 + i;
            return;
        }
        const auto length = static_cast<std::uint64_t>(end - previous);
        // Without a data buffer every text must be empty.
        if (length != 0 && chunk.texts.data == nullptr) {
            facts.first_unsound = row0 + i;
            return;
        }
        longest = std::max(longest, length);
        // An empty text is left out because it may lie at the very end of the data, where there is
        // no byte to read.
        starts_inside_a_character |= length != 0 && is_continuation(chunk.texts.data[previous]);
        previous = end;
    }
    // Reached only when every row of the chunk has sound bounds; a chunk with an unsound row adds
    // nothing to longest.
    facts.longest = std::max(facts.longest, longest);
    if (facts.first_invalid_utf8) return;  // an earlier chunk has one already
    // The bytes of all rows lie back to back: if they are valid UTF-8 together and no row
    // starts inside a character, every row is valid on its own.
    const std::string_view all(chunk.texts.data + first,
                               static_cast<std::size_t>(previous - first));
    // Rows holding the bytes C3 and A9 are valid together, as one character, yet neither is valid
    // alone; the second starts with a continuation byte, so the rows are walked and the first one
    // is reported. If either test fails, at least one row is invalid, so the walk finds it.
    if (!starts_inside_a_character && is_valid_utf8(all)) return;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!text_entry(chunk.texts, chunk.offset + i).utf8) {
            facts.first_invalid_utf8 = row0 + i;
            return;
        }
    }
}

// Views may point anywhere in several buffers, so there is no joined run of bytes to validate at
// once and each row is checked on its own. Invalid UTF-8 is noted and the scan goes on; an unsound
// view ends it.
void scan_view_texts(const ColumnChunk& chunk, std::uint64_t row0, TextFacts& facts) {
    std::uint64_t longest = 0;
    for (std::uint64_t i = 0; i < chunk.length; ++i) {
        const TextEntry entry = text_entry(chunk.texts, chunk.offset + i);
        if (entry.length < 0) {
            facts.first_unsound = row0 + i;
            return;
        }
        longest = std::max(longest, static_cast<std::uint64_t>(entry.length));
        if (!entry.utf8 && !facts.first_invalid_utf8) facts.first_invalid_utf8 = row0 + i;
    }
    facts.longest = std::max(facts.longest, longest);
}

// The entries of one dictionary, each looked at once; chunks that share a dictionary (as the
// batches of one table usually do) share the entries too.
struct DictionaryEntries {
    const void* index = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::vector<TextEntry> entries;

    // Compares the address of the index buffer and the window into it, not the texts, so the
    // buffers must stay in place and unchanged during a scan.
    bool describes(const ColumnChunk& chunk) const {
        return index == chunk.texts.index && offset == chunk.dictionary_offset &&
               length == chunk.dictionary_length && entries.size() == length;
    }
    // Replaces the entries held before, so only the latest dictionary is remembered. Entry j
    // describes text offset + j, which lets a row's index be used directly, without the dictionary
    // offset.
    void fill(const ColumnChunk& chunk) {
        index = chunk.texts.index;
        offset = chunk.dictionary_offset;
        length = chunk.dictionary_length;
        entries.resize(static_cast<std::size_t>(length));
        for (std::uint64_t j = 0; j < length; ++j) {
            entries[static_cast<std::size_t>(j)] = text_entry(chunk.texts, offset + j);
        }
    }
};

// Faults are reported through the rows that refer to an entry: a bad or very long entry that no
// row uses changes nothing. chunk.offset shifts the indices, while dictionary_offset shifts the
// entries.
void scan_dictionary_texts(const ColumnChunk& chunk, std::uint64_t row0,
                           DictionaryEntries& dictionary, TextFacts& facts) {
    if (!dictionary.describes(chunk)) dictionary.fill(chunk);
    std::uint64_t longest = 0;
    for (std::uint64_t i = 0; i < chunk.length; ++i) {
        const std::int64_t index = dictionary_index(chunk, chunk.offset + i);
        // This check comes before the lookup because the index comes from the caller's data and
        // entries holds exactly dictionary_length items.
        if (index < 0 || static_cast<std::uint64_t>(index) >= chunk.dictionary_length) {
            facts.first_unsound = row0 + i;
            return;
        }
        const TextEntry& entry = dictionary.entries[static_cast<std::size_t>(index)];
        if (entry.length < 0) {
            facts.first_unsound = row0 + i;
            return;
        }
        longest = std::max(longest, static_cast<std::uint64_t>(entry.length));
        if (!entry.utf8 && !facts.first_invalid_utf8) facts.first_invalid_utf8 = row0 + i;
    }
    facts.longest = std::max(facts.longest, longest);
}

// Gathers the facts of one chunk. Take int16 values 5, 0, 300 with row0 = 10, low = 1 and high =
// 255: smallest is 0 and largest 300, so the rows are walked, and row 11 with value 0 becomes both
// first_outside and first_below_one.
template <class T>
void scan_integer_chunk(const ColumnChunk& chunk, std::uint64_t row0, std::int64_t low,
                        std::int64_t high, IntegerFacts& facts, bool& seen) {
    const void* values = static_cast<const T*>(chunk.values) + chunk.offset;
    const std::uint64_t n = chunk.length;
    // Smallest and largest first, in a loop the compiler vectorises; the rows are looked at
    // one by one only when a value is out of range or below 1.
    T smallest = std::numeric_limits<T>::max();
    // The start values are the opposite extremes, so the first value replaces both. This needs at
    // least one row, which holds because ColumnView::add drops empty chunks.
    T largest = std::numeric_limits<T>::lowest();
    for (std::uint64_t i = 0; i < n; ++i) {
        const T v = load_host<T>(values, i);
        smallest = std::min(smallest, v);
        largest = std::max(largest, v);
    }
    // The bounds are int64 while T may be uint64, so each signedness has its own comparison.
    // Casting an unsigned 2^63 to int64 would make it negative; instead, an unsigned value can
    // only be below a positive low.
    auto below = [low](T v) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<std::int64_t>(v) < low;
        } else {
            return low > 0 && static_cast<std::uint64_t>(v) < static_cast<std::uint64_t>(low);
        }
    };
    auto above = [high](T v) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<std::int64_t>(v) > high;
        } else {
            // A negative high lies under every unsigned value; the test comes first because
            // casting such a high to uint64 would turn it into a huge bound.
            return high < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(high);
        }
    };
    // The two extremes decide for the whole chunk: if the smallest is not below low and the
    // largest not above high, no value between them is outside.
    const bool outside = below(smallest) || above(largest);
    const bool non_positive = smallest < T{1};
    // Chunks come in row order, so a row found in an earlier chunk stands and the walk is skipped.
    if (outside && !facts.first_outside) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const T v = load_host<T>(values, i);
            if (below(v) || above(v)) {
                facts.first_outside = RowValue{row0 + i, widen(v)};
                break;
            }
        }
    }
    // Kept apart from the range test, since low may itself be below 1 and a zero would then be
    // inside the range.
    if (non_positive && !facts.first_below_one) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const T v = load_host<T>(values, i);
            if (v < T{1}) {
                facts.first_below_one = RowValue{row0 + i, widen(v)};
                break;
            }
        }
    }
    if (!outside) {
        // The cast is exact because largest is at most high, itself an int64. highest therefore
        // covers only chunks with no value outside the range.
        const auto top = static_cast<std::int64_t>(largest);
        // seen lets the first such chunk set highest outright, so a column of only negative values
        // does not end up with the field's initial value.
        facts.highest = seen ? std::max(facts.highest, top) : top;
        seen = true;
    }
}

}  // namespace

// Widens a 16-bit float, which has one sign bit, five exponent bits and ten fraction bits. 0xC000
// has the sign set, exponent 16 and fraction 0: 1024 * 2^(16 - 25) = 2, so the result is -2.
double half_to_double(std::uint16_t bits) {
    const bool negative = (bits & 0x8000u) != 0;
    const unsigned exponent = (bits >> 10) & 0x1Fu;
    const unsigned fraction = bits & 0x3FFu;
    double magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<double>(fraction), -24);  // subnormal
    } else if (exponent == 31) {
        magnitude = fraction == 0 ? std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::quiet_NaN();
    } else {
        // 0x400 puts back the leading one bit that normal numbers leave out; 25 is the exponent
        // bias of 15 plus the ten fraction bits, as the fraction is taken as a whole number.
        magnitude =
            std::ldexp(static_cast<double>(fraction | 0x400u), static_cast<int>(exponent) - 25);
    }
    // The sign is applied last, so 0x8000 becomes negative zero.
    return negative ? -magnitude : magnitude;
}

// Keeps starts_ in step with chunks_. Chunks of 3, 0 and 4 rows give starts 0 and 3 and 7 rows in
// all; the empty one leaves no trace, so the scans may count on a first row.
void ColumnView::add(const ColumnChunk& chunk) {
    if (chunk.length == 0) return;
    chunks_.push_back(chunk);
    starts_.push_back(rows_);
    rows_ += chunk.length;
}

// A row is null if its own validity bit is 0 or if its dictionary index refers to a null entry.
// Both are looked for in a chunk before the next one is touched, so the first hit is the earliest
// in the column.
std::optional<std::uint64_t> first_null(const ColumnView& column) {
    const auto chunks = column.chunks();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const ColumnChunk& chunk = chunks[c];
        const std::uint64_t row0 = column.starts()[c];
        std::optional<std::uint64_t> found;
        if (chunk.validity.may_have_nulls()) {
            found = first_zero_bit(chunk.validity.bits, chunk.offset, chunk.length);
        }
        if (chunk.form == ChunkForm::dictionary && chunk.dictionary_validity.may_have_nulls()) {
            // Rows before a null index may still refer to a null entry.  An index outside the
            // dictionary is left to the text scan.
            const std::uint64_t end = found.value_or(chunk.length);
            for (std::uint64_t i = 0; i < end; ++i) {
                const std::int64_t index = dictionary_index(chunk, chunk.offset + i);
                if (index < 0 || static_cast<std::uint64_t>(index) >= chunk.dictionary_length) {
                    continue;
                }
                if (!chunk.dictionary_validity.valid(chunk.dictionary_offset +
                                                     static_cast<std::uint64_t>(index))) {
                    // Replaces a later null found in the bitmap: if row 2 is null itself and row 1
                    // refers to a null entry, the answer is row 1.
                    found = i;
                    break;
                }
            }
        }
        if (found) return row0 + *found;
    }
    return std::nullopt;
}

IntegerFacts scan_integers(const ColumnView& column, std::int64_t low, std::int64_t high) {
    IntegerFacts facts;
    bool seen = false;
    const auto chunks = column.chunks();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const ColumnChunk& chunk = chunks[c];
        // A chunk of a floating type calls nothing here and so adds nothing to the facts.
        with_integer_type(chunk.type, [&]<class T>(T) {
            scan_integer_chunk<T>(chunk, column.starts()[c], low, high, facts, seen);
        });
    }
    return facts;
}

// When first_unsound is set, the later chunks have not been looked at and longest covers only the
// chunks before it, so that field has to be read before the others.
TextFacts scan_texts(const ColumnView& column) {
    TextFacts facts;
    // Lives across the chunks, so that a dictionary shared by consecutive chunks is examined once.
    DictionaryEntries dictionary;
    const auto chunks = column.chunks();
    for (std::size_t c = 0; c < chunks.size() && !facts.first_unsound; ++c) {
        const ColumnChunk& chunk = chunks[c];
        const std::uint64_t row0 = column.starts()[c];
        if (chunk.form == ChunkForm::dictionary) {
            scan_dictionary_texts(chunk, row0, dictionary, facts);
        } else if (chunk.texts.layout == TextLayout::offsets32) {
            scan_offset_texts<std::int32_t>(chunk, row0, facts);
        } else if (chunk.texts.layout == TextLayout::offsets64) {
            scan_offset_texts<std::int64_t>(chunk, row0, facts);
        } else {
            scan_view_texts(chunk, row0, facts);
        }
    }
    return facts;
}

}  // namespace quorvale
