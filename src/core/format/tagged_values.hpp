// Tagged values: every number and text of the node and link rows.
//
// The decoders and the numeric encoder run once per value of every row, so their bodies are
// inline below; everything that builds an error lives out of line, off the success path.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "byte_order.hpp"
#include "core/model/error.hpp"
#include "core/model/schema.hpp"
#include "core/model/string_column.hpp"
#include "header_records.hpp"
#include "text.hpp"

namespace quorvale {

template <class T>
struct Decoded {
    T value;
    std::size_t next;  // position after the value
};

// `slice` is the whole record body, so a value may cross a row's declared end but never the
// record's end.  Errors carry no offset.
// `field_name` null: a text tag is invalid_tag; otherwise it is field_type_mismatch.
[[nodiscard]] inline Result<Decoded<double>> decode_numeric_value(
    std::span<const std::uint8_t> slice, std::size_t pos, const std::string* field_name);
[[nodiscard]] inline Result<Decoded<std::string>> decode_string_value(
    std::span<const std::uint8_t> slice, std::size_t pos, const std::string& field_name,
    std::uint16_t max_size);
// The same, appending the text to `texts` (a StringColumn, or anything with its push_back) and
// returning the position after it; on failure `texts` is left as it was.
template <class Texts>
[[nodiscard]] inline Result<std::size_t> append_string_value(std::span<const std::uint8_t> slice,
                                                             std::size_t pos,
                                                             const std::string& field_name,
                                                             std::uint16_t max_size, Texts& texts);
[[nodiscard]] inline Result<std::size_t> skip_value(std::span<const std::uint8_t> slice,
                                                    std::size_t pos);
// The limit of an identifier is named "INT32_MAX" in the detail of a value above it.
[[nodiscard]] inline Result<Decoded<std::int32_t>> decode_structural_id(
    std::span<const std::uint8_t> slice, std::size_t pos, FixedName column);

void encode_numeric_value(Bytes& out, double value);
// value_out_of_range for a text longer than 255 bytes.
[[nodiscard]] Status encode_string_value(Bytes& out, std::string_view text);

// The longest numeric encoding: a tag and eight bytes.
inline constexpr std::size_t kMaxNumericSize = 9;
// Writes the encoding of `value` at `out`, which has room for kMaxNumericSize bytes, and
// returns its length; the bytes after it, up to kMaxNumericSize, may be overwritten.
inline std::size_t encode_numeric_to(std::uint8_t* out, double value);
// value_out_of_range for a text of `length` bytes, past the 255 a text may hold.
CoreError string_too_long_error(std::size_t length);
// Writes the encoding of `text` at `out`, which has room for its size plus 2 bytes, and returns
// the number of bytes written; a text longer than 255 bytes writes nothing and fails.
[[nodiscard]] Result<std::size_t> encode_string_to(std::uint8_t* out, std::string_view text);
// The same for a text already known to have at most 255 bytes.
inline std::size_t encode_short_string_to(std::uint8_t* out, std::string_view text) {
    const std::size_t length = text.size();
    std::size_t head = 1;
    if (length <= 62) {
        out[0] = static_cast<std::uint8_t>(0xC0 + length);
    } else {
        out[0] = 0xFF;
        out[1] = static_cast<std::uint8_t>(length);
        head = 2;
    }
    if (length != 0) std::memcpy(out + head, text.data(), length);
    return head + length;
}

namespace tagged_detail {

inline constexpr std::int8_t kTextTag = -1;
inline constexpr std::int8_t kInvalidTag = -2;

// For each tag byte: how many bytes follow a numeric tag, or kTextTag / kInvalidTag.
inline constexpr std::array<std::int8_t, 256> kNumericTail = [] {
    std::array<std::int8_t, 256> tail{};
    for (int t = 0; t < 256; ++t) {
        std::int8_t n = kInvalidTag;
        if (t < 0x48) {
            n = 0;
        } else if (t < 0x60) {
            n = static_cast<std::int8_t>((t >> 3) - 8);  // 0x48: 1, 0x50: 2, 0x58: 3
        } else if (t < 0x80) {
            n = static_cast<std::int8_t>((t >> 3) - 12);  // 0x60: 0, 0x68: 1, 0x70: 2, 0x78: 3
        } else if (t <= 0x88) {
            n = static_cast<std::int8_t>(t - 0x80);
        } else if (t >= 0x90 && t <= 0x9F) {
            n = static_cast<std::int8_t>((t & 3) + 1);
        } else if (t == 0xA4) {
            n = 4;
        } else if (t >= 0xC0) {
            n = kTextTag;
        }
        tail[static_cast<std::size_t>(t)] = n;
    }
    return tail;
}();

// How the value of each numeric tag is made from the bytes after it.  The integers and the
// decimals share one formula (whole_or_decimal_value), so that a row whose values change between
// the two forms takes no branch between them.
inline constexpr std::uint8_t kWhole = 0;    // an integer: the tag's bits, then the tail bytes
inline constexpr std::uint8_t kDecimal = 1;  // the tail bytes over a power of ten
inline constexpr std::uint8_t kHighBytes = 2;
inline constexpr std::uint8_t kSingle = 3;
inline constexpr std::uint8_t kNotNumeric = 4;  // a text tag or an invalid one

// A decimal u / 10^k (u below 2^32, k from 1 to 4) is u x (1/10^k) taken in two parts: `coarse`,
// 1/10^k cut to its first 21 significant bits, so that u x coarse (32 + 21 bits) is exact, and
// `fine`, the rest of 1/10^k rounded to a double.  u x coarse + u x fine is within 2^-72 of
// u / 10^k relative to it, and u / 10^k lies more than 2^-68 of itself away from every point
// halfway between two doubles (it is never one: either 5^k divides u and the quotient is exact,
// or the quotient is no dyadic fraction).  So the one rounding of the sum gives the correctly
// rounded quotient, the very double that dividing gives, for two products instead of a division;
// the same holds where a compiler fuses a product into the sum.  The core tests compare the two.
struct DecimalScale {
    double coarse;
    double fine;
};
inline constexpr DecimalScale kDecimalScale[4] = {
    {0x1.99999p-4, 0x1.3333333333333p-25},   // tenths
    {0x1.47ae1p-7, 0x1.1eb851eb851ecp-29},   // hundredths
    {0x1.0624dp-10, 0x1.a5e353f7ced91p-31},  // thousandths
    {0x1.a36e2p-14, 0x1.d63886594af4fp-35},  // ten-thousandths
};

struct NumericForm {
    std::uint64_t mask = 0;  // the bits of the tail bytes in a 64-bit little-endian load
    // whole: the magnitude's bits that the tag itself holds, in place; decimal: none.
    std::uint64_t aux = 0;
    // The value is (aux | tail bytes) x scale + (aux | tail bytes) x fine: whole, 1 and +0, or -1
    // and -0 for the negative forms (whose zero is then negative zero); decimal, the two parts of
    // 1/10^k (kDecimalScale).
    double scale = 1.0;
    double fine = 0.0;
    std::int8_t tail = kInvalidTag;  // as kNumericTail: here too, for the same look-up
    std::uint8_t kind = kNotNumeric;
    std::uint8_t shift = 0;  // high bytes: 64 - 8 x the tail bytes (0 for none)
};

// The forms of all tags, field by field: each field of a tag is then one load from one base
// register at the field's fixed distance, the tag scaled by the load itself, where entries of
// one struct would take a shift and an add per value to find.
struct NumericFormTable {
    std::array<std::uint64_t, 256> mask{};
    std::array<std::uint64_t, 256> aux{};
    std::array<double, 256> scale{};
    std::array<double, 256> fine{};
    std::array<std::int8_t, 256> tail{};
    std::array<std::uint8_t, 256> kind{};
    std::array<std::uint8_t, 256> shift{};
};

inline constexpr NumericFormTable kNumericForms = [] {
    std::array<NumericForm, 256> forms{};
    for (int t = 0; t < 256; ++t) {
        const int tail = kNumericTail[static_cast<std::size_t>(t)];
        NumericForm form;
        form.tail = static_cast<std::int8_t>(tail);
        if (tail < 0) {
            forms[static_cast<std::size_t>(t)] = form;
            continue;
        }
        form.mask = low_bytes_mask(static_cast<std::size_t>(tail));
        if (t < 0x80) {
            // 0x00-0x47 hold the whole value; the other integer forms their top three bits.
            form.kind = kWhole;
            const std::uint64_t high = static_cast<std::uint64_t>(t < 0x48 ? t : t & 7);
            form.aux = high << (8 * tail);
            if (t >= 0x60) {
                form.scale = -1.0;
                form.fine = -0.0;
            }
        } else if (t <= 0x88) {
            form.kind = kHighBytes;
            form.shift = static_cast<std::uint8_t>(tail == 0 ? 0 : 64 - 8 * tail);
        } else if (t <= 0x9F) {
            form.kind = kDecimal;
            form.scale = kDecimalScale[(t >> 2) & 3].coarse;
            form.fine = kDecimalScale[(t >> 2) & 3].fine;
        } else {
            form.kind = kSingle;
        }
        forms[static_cast<std::size_t>(t)] = form;
    }
    NumericFormTable table;
    for (std::size_t t = 0; t < 256; ++t) {
        table.mask[t] = forms[t].mask;
        table.aux[t] = forms[t].aux;
        table.scale[t] = forms[t].scale;
        table.fine[t] = forms[t].fine;
        table.tail[t] = forms[t].tail;
        table.kind[t] = forms[t].kind;
        table.shift[t] = forms[t].shift;
    }
    return table;
}();

// The form of one tag, read from kNumericForms field by field.
struct FormOf {
    std::size_t t;
    std::uint64_t mask() const { return kNumericForms.mask[t]; }
    std::uint64_t aux() const { return kNumericForms.aux[t]; }
    double scale() const { return kNumericForms.scale[t]; }
    double fine() const { return kNumericForms.fine[t]; }
    std::int8_t tail() const { return kNumericForms.tail[t]; }
    std::uint8_t kind() const { return kNumericForms.kind[t]; }
    std::uint8_t shift() const { return kNumericForms.shift[t]; }
};

// The value of a high-bytes or single form whose tail bytes, masked, are `low`.
[[gnu::always_inline]] inline double other_numeric_value(FormOf form, std::uint64_t low) {
    if (form.kind() == kHighBytes) return std::bit_cast<double>(low << form.shift());
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(low)));
}

// The value of a whole or decimal form whose tail bytes, masked, are `low`.  Integers are below
// 2^27 in magnitude and decimals below 2^32: the signed conversion is exact and the quickest.
[[gnu::always_inline]] inline double whole_or_decimal_value(FormOf form, std::uint64_t low) {
    const auto whole = static_cast<double>(static_cast<std::int64_t>(form.aux() | low));
    return whole * form.scale() + whole * form.fine();
}

// The value of numeric tag `t` whose following bytes start at `p` (already bounds-checked);
// `wide` when eight bytes can be read at `p`.
[[gnu::always_inline]] inline double numeric_value(std::uint8_t t, const std::uint8_t* p,
                                                   bool wide) {
    const FormOf form{t};
    const std::uint64_t low =
        wide ? load_le64(p) & form.mask() : load_le(p, static_cast<unsigned>(form.tail()));
    if (form.kind() <= kDecimal) [[likely]] {
        return whole_or_decimal_value(form, low);
    }
    return other_numeric_value(form, low);
}

// Decodes a numeric value without building an error; false when there is none to decode.
inline bool try_numeric(std::span<const std::uint8_t> slice, std::size_t pos, double& value,
                        std::size_t& next) {
    if (pos >= slice.size()) return false;
    const std::uint8_t t = slice[pos];
    const int tail = kNumericForms.tail[t];
    if (tail < 0 || static_cast<std::size_t>(tail) >= slice.size() - pos) return false;
    const bool wide = slice.size() - pos > 8;
    value = numeric_value(t, slice.data() + pos + 1, wide);
    next = pos + 1 + static_cast<std::size_t>(tail);
    return true;
}

// The whole length of the value whose tag is t, for every tag but 0xFF (whose length is in the
// byte after it, so 0 here) and the invalid ones (-1).
inline constexpr std::array<std::int16_t, 256> kValueLength = [] {
    std::array<std::int16_t, 256> length{};
    for (int t = 0; t < 256; ++t) {
        const int tail = kNumericTail[static_cast<std::size_t>(t)];
        std::int16_t n = -1;
        if (tail >= 0) {
            n = static_cast<std::int16_t>(1 + tail);
        } else if (tail == kTextTag) {
            n = static_cast<std::int16_t>(t == 0xFF ? 0 : 1 + (t - 0xC0));
        }
        length[static_cast<std::size_t>(t)] = n;
    }
    return length;
}();

// The position after the value at `pos`, without building an error; false when the value is cut
// off or its tag invalid, for skip_value to report.
inline bool try_skip(std::span<const std::uint8_t> slice, std::size_t pos, std::size_t& next) {
    const std::size_t size = slice.size();
    if (pos >= size) return false;
    const std::uint8_t t = slice[pos];
    std::size_t length = static_cast<std::size_t>(kValueLength[t]);
    if (kValueLength[t] <= 0) {
        if (kValueLength[t] < 0 || pos + 1 >= size) return false;
        length = 2 + std::size_t{slice[pos + 1]};
    }
    if (length > size - pos) return false;
    next = pos + length;
    return true;
}

// A structural identifier without building an error; false for anything that is not one, for
// decode_structural_id to report.
inline bool try_structural_id(std::span<const std::uint8_t> slice, std::size_t pos,
                              std::int32_t& id, std::size_t& next) {
    double value = 0;
    if (!try_numeric(slice, pos, value, next)) return false;
    // The range first, so that the conversion is defined.
    if (!(value >= 1.0 && value <= 2147483647.0)) return false;
    id = static_cast<std::int32_t>(value);
    return static_cast<double>(id) == value;
}

// The same three for a value that starts at least nine bytes before the end of the slice, where
// a number needs no check of the end (a text or a skipped value still checks its length).  They
// run for every value of the common rows: always inlined, whatever the size of their caller.

[[gnu::always_inline]] inline bool numeric_within(std::span<const std::uint8_t> slice,
                                                  std::size_t pos, double& value,
                                                  std::size_t& next) {
    const FormOf form{slice[pos]};
    // Eight bytes may be read whatever the tag: a text's or an invalid tag's mask keeps none.
    const std::uint64_t low = load_le64(slice.data() + pos + 1) & form.mask();
    // Set before the kind is tested (meaningless when false is returned).
    next = pos + 1 + static_cast<std::size_t>(form.tail());
    if (form.kind() <= kDecimal) [[likely]] {
        value = whole_or_decimal_value(form, low);
        return true;
    }
    // A text's or an invalid tag's mask keeps no byte, and its value, taken as a single's, is
    // then zero: the kinds that occur are told apart first.
    value = other_numeric_value(form, low);
    return form.kind() != kNotNumeric;
}

[[gnu::always_inline]] inline bool skip_within(std::span<const std::uint8_t> slice, std::size_t pos,
                                               std::size_t& next) {
    const std::uint8_t t = slice[pos];
    std::size_t length = static_cast<std::size_t>(kValueLength[t]);
    if (kValueLength[t] <= 0) {
        if (kValueLength[t] < 0) return false;
        length = 2 + std::size_t{slice[pos + 1]};
    }
    if (length > slice.size() - pos) return false;
    next = pos + length;
    return true;
}

[[gnu::always_inline]] inline bool structural_id_within(std::span<const std::uint8_t> slice,
                                                        std::size_t pos, std::int32_t& id,
                                                        std::size_t& next) {
    const std::uint8_t t = slice[pos];
    const FormOf form{t};
    // The tags below 0x60 are the positive integer forms: below 2^27, so an identifier unless
    // the value is zero.
    if (t < 0x60) [[likely]] {
        const std::uint64_t magnitude =
            form.aux() | (load_le64(slice.data() + pos + 1) & form.mask());
        id = static_cast<std::int32_t>(magnitude);
        next = pos + 1 + static_cast<std::size_t>(form.tail());
        return magnitude != 0;
    }
    double value = 0;
    if (!numeric_within(slice, pos, value, next)) return false;
    if (!(value >= 1.0 && value <= 2147483647.0)) return false;
    id = static_cast<std::int32_t>(value);
    return static_cast<double>(id) == value;
}

enum class IdFault : std::uint8_t { not_numeric, not_finite, not_integer, not_positive, too_large };

[[gnu::cold]] CoreError eof_error();
[[gnu::cold]] CoreError invalid_tag_error(std::uint8_t tag);
[[gnu::cold]] CoreError type_mismatch_error(const std::string& name, FieldType expected);
[[gnu::cold]] CoreError text_too_long_error(const std::string& name, std::size_t length,
                                            std::uint16_t max_size);
[[gnu::cold]] CoreError structural_id_error(FixedName column, IdFault fault, double value);

// Writes the tag, then the low `width` bytes of `value`, little-endian.  The output always has
// room for a tag and eight bytes, so all eight are stored and the count says how many count.
inline std::size_t put_tagged(std::uint8_t* out, std::uint8_t tag, std::uint64_t value,
                              unsigned width) {
    out[0] = tag;
    store_le64(out + 1, value);
    return 1 + width;
}

// Integers below 2^27 in magnitude: the high bits of the magnitude share the tag byte.  The
// width is computed, not branched on: magnitudes within a column vary at random.
inline std::size_t put_integer(std::uint8_t* out, std::uint32_t m, bool negative) {
    const unsigned width = static_cast<unsigned>(m >= (negative ? 8u : 72u)) +
                           static_cast<unsigned>(m >= (1u << 11)) +
                           static_cast<unsigned>(m >= (1u << 19));
    // 0x00 + m and 0x60 + m for the values in the tag alone; 0x48, 0x50, 0x58 and 0x68, 0x70,
    // 0x78 as the first tag of each width.
    const unsigned base = negative ? 0x60u : (width != 0 ? 0x40u : 0x00u);
    const auto tag = static_cast<std::uint8_t>(base + 8 * width + (m >> (8 * width)));
    return put_tagged(out, tag, m, width);
}

// Positive numbers that are, within 1e-9, a whole count of tenths, hundredths, thousandths
// or ten-thousandths below 2^32.  Returns 0 when no scale fits.
//
// The four scales are all tried and the first that fits wins: whether a scale fits varies at
// random within a column, so a branch per scale would be mispredicted again and again.
inline std::size_t put_decimal(std::uint8_t* out, double x) {
    static constexpr double kScale[4] = {10.0, 100.0, 1000.0, 10000.0};
    std::uint64_t rounded[4];
    unsigned fits = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const double y = kScale[k] * x;
        // Past this, the rounded value is at least 2^32 and cannot be stored; zero in its place
        // keeps the conversion below defined.
        const bool in_range = y < 4294967295.5;
        const double z = in_range ? y : 0.0;
        // z is below 2^33, so the conversion truncates exactly and the fraction is exact; the
        // distance to the nearest integer is then the fraction or 1 minus it, both exact too.
        const auto whole = static_cast<std::int64_t>(z);
        const double fraction = z - static_cast<double>(whole);
        // Halfway cases round away from zero.
        rounded[k] = static_cast<std::uint64_t>(whole) + (fraction >= 0.5 ? 1u : 0u);
        const double distance = std::min(fraction, 1.0 - fraction);
        fits |= static_cast<unsigned>(in_range && distance < 1e-9) << k;
    }
    if (fits == 0) return 0;
    const auto k = static_cast<unsigned>(std::countr_zero(fits));
    const std::uint64_t r = rounded[k];
    const unsigned width = 1 + static_cast<unsigned>(r >= (1u << 8)) +
                           static_cast<unsigned>(r >= (1u << 16)) +
                           static_cast<unsigned>(r >= (1u << 24));
    return put_tagged(out, static_cast<std::uint8_t>(0x90 + k * 4 + (width - 1)), r, width);
}

}  // namespace tagged_detail

inline Result<Decoded<double>> decode_numeric_value(std::span<const std::uint8_t> slice,
                                                    std::size_t pos,
                                                    const std::string* field_name) {
    using namespace tagged_detail;
    if (pos >= slice.size()) return fail(eof_error());
    const std::uint8_t t = slice[pos];
    const int tail = kNumericTail[t];
    if (tail < 0) {
        if (tail == kTextTag && field_name != nullptr) {
            return fail(type_mismatch_error(*field_name, FieldType::numeric));
        }
        return fail(invalid_tag_error(t));
    }
    if (static_cast<std::size_t>(tail) >= slice.size() - pos) return fail(eof_error());
    const bool wide = slice.size() - pos > 8;
    return Decoded<double>{numeric_value(t, slice.data() + pos + 1, wide),
                           pos + 1 + static_cast<std::size_t>(tail)};
}

namespace tagged_detail {

// Texts are padded with blanks or NULs in some files; the padding is not part of the value.
// The count of the `count` bytes at `text` that remain once it is cut off.
inline std::size_t unpadded_size(const std::uint8_t* text, std::size_t count) {
    while (count > 0 && (text[count - 1] == 0x20 || text[count - 1] == 0x00)) --count;
    return count;
}

// Where a text value's bytes lie once its padding is cut off.
struct TextSpan {
    std::size_t start;
    std::size_t kept;  // bytes before the padding
    std::size_t next;  // position after the value
};

// The text value at `pos` without building an error; false when there is none whose bytes lie
// within the slice, for locate_text to report.
inline bool try_text(std::span<const std::uint8_t> slice, std::size_t pos, TextSpan& span) {
    const std::size_t size = slice.size();
    if (pos >= size || slice[pos] < 0xC0) return false;
    std::size_t start = pos + 1;
    std::size_t count = slice[pos] - 0xC0u;
    if (slice[pos] == 0xFF) {
        if (start >= size) return false;
        count = slice[start];
        ++start;
    }
    if (count > size - start) return false;
    span = TextSpan{start, unpadded_size(slice.data() + start, count), start + count};
    return true;
}

[[nodiscard]] inline Result<TextSpan> locate_text(std::span<const std::uint8_t> slice,
                                                  std::size_t pos, const std::string& field_name) {
    TextSpan span{};
    if (try_text(slice, pos, span)) return span;
    // A text tag whose bytes run past the slice, or a tag of another kind.
    if (pos >= slice.size() || slice[pos] >= 0xC0) return fail(eof_error());
    if (kNumericTail[slice[pos]] >= 0) {
        return fail(type_mismatch_error(field_name, FieldType::string));
    }
    return fail(invalid_tag_error(slice[pos]));
}

}  // namespace tagged_detail

inline Result<Decoded<std::string>> decode_string_value(std::span<const std::uint8_t> slice,
                                                        std::size_t pos,
                                                        const std::string& field_name,
                                                        std::uint16_t max_size) {
    using namespace tagged_detail;
    QV_ASSIGN_OR_RETURN(const TextSpan span, locate_text(slice, pos, field_name));
    std::string text = decode_utf8_lossy(slice.subspan(span.start, span.kept));
    if (text.size() > max_size) {
        return fail(text_too_long_error(field_name, text.size(), max_size));
    }
    return Decoded<std::string>{std::move(text), span.next};
}

template <class Texts>
inline Result<std::size_t> append_string_value(std::span<const std::uint8_t> slice, std::size_t pos,
                                               const std::string& field_name,
                                               std::uint16_t max_size, Texts& texts) {
    using namespace tagged_detail;
    QV_ASSIGN_OR_RETURN(const TextSpan span, locate_text(slice, pos, field_name));
    const auto bytes = slice.subspan(span.start, span.kept);
    if (is_valid_utf8(bytes)) {
        if (bytes.size() > max_size) {
            return fail(text_too_long_error(field_name, bytes.size(), max_size));
        }
        texts.push_back(as_text(bytes));
        return span.next;
    }
    // Replacement characters make the text longer than its bytes, so it is decoded apart first.
    const std::string text = decode_utf8_lossy(bytes);
    if (text.size() > max_size) {
        return fail(text_too_long_error(field_name, text.size(), max_size));
    }
    texts.push_back(text);
    return span.next;
}

inline Result<std::size_t> skip_value(std::span<const std::uint8_t> slice, std::size_t pos) {
    using namespace tagged_detail;
    if (pos >= slice.size()) return fail(eof_error());
    const std::uint8_t t = slice[pos];
    const int tail = kNumericTail[t];
    std::size_t length;
    if (tail >= 0) {
        length = 1 + static_cast<std::size_t>(tail);
    } else if (tail == kTextTag) {
        if (t != 0xFF) {
            length = 1 + (t - 0xC0u);
        } else {
            if (pos + 1 >= slice.size()) return fail(eof_error());
            length = 2 + std::size_t{slice[pos + 1]};
        }
    } else {
        return fail(invalid_tag_error(t));
    }
    if (length > slice.size() - pos) return fail(eof_error());
    return pos + length;
}

inline Result<Decoded<std::int32_t>> decode_structural_id(std::span<const std::uint8_t> slice,
                                                          std::size_t pos, FixedName column) {
    using namespace tagged_detail;
    double value = 0;
    std::size_t next = 0;
    if (!try_numeric(slice, pos, value, next)) {
        return fail(structural_id_error(column, IdFault::not_numeric, value));
    }
    // The common identifiers are small positive integers; test the range first so that the
    // conversion below is defined.
    if (value >= 1.0 && value <= 2147483647.0) {
        const auto id = static_cast<std::int32_t>(value);
        if (static_cast<double>(id) == value) return Decoded<std::int32_t>{id, next};
    }
    IdFault fault;
    if (!std::isfinite(value)) {
        fault = IdFault::not_finite;
    } else if (value != std::trunc(value)) {
        fault = IdFault::not_integer;
    } else if (value <= 0.0) {
        fault = IdFault::not_positive;
    } else {
        fault = IdFault::too_large;
    }
    return fail(structural_id_error(column, fault, value));
}

inline std::size_t encode_numeric_to(std::uint8_t* out, double x) {
    using namespace tagged_detail;
    // The range test comes first so that the conversion is defined; NaN fails it.
    if (x > -134217728.0 && x < 134217728.0) {
        const auto whole = static_cast<std::int64_t>(x);
        if (static_cast<double>(whole) == x) {
            // Negative zero converts to 0 and is written as 0.
            return whole >= 0 ? put_integer(out, static_cast<std::uint32_t>(whole), false)
                              : put_integer(out, static_cast<std::uint32_t>(-whole), true);
        }
    }
    if (x > 0.0 && x <= DBL_MAX) {
        if (std::size_t n = put_decimal(out, x); n != 0) return n;
    }
    if (std::fabs(x) <= FLT_MAX) {
        const auto single = static_cast<float>(x);
        if (static_cast<double>(single) == x) {
            return put_tagged(out, 0xA4, std::bit_cast<std::uint32_t>(single), 4);
        }
    }
    // The low-order bytes that are zero are left out; NaN payloads pass through untouched.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    if (bits == 0) return put_tagged(out, 0x80, 0, 0);  // positive zero never gets here
    const unsigned stored = 8 - static_cast<unsigned>(std::countr_zero(bits)) / 8;
    return put_tagged(out, static_cast<std::uint8_t>(0x80 + stored), bits >> (8 * (8 - stored)),
                      stored);
}

}  // namespace quorvale
