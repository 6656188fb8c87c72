#include "tagged_values.hpp"

#include <algorithm>
#include <cfloat>

namespace quorvale {

namespace tagged_detail {

CoreError eof_error() { return CoreError::unexpected_eof(); }

CoreError invalid_tag_error(std::uint8_t tag) { return CoreError::invalid_tag(tag); }

CoreError type_mismatch_error(const std::string& name, FieldType expected) {
    const FieldType actual = expected == FieldType::numeric ? FieldType::string
                                                            : FieldType::numeric;
    return CoreError::field_type_mismatch(name, field_type_word(expected),
                                          field_type_word(actual));
}

CoreError text_too_long_error(const std::string& name, std::size_t length,
                              std::uint16_t max_size) {
    std::string detail = "field \"";
    detail += name;
    detail += "\" contains ";
    append_decimal(detail, length);
    detail += " bytes, which exceeds max_size ";
    append_decimal(detail, max_size);
    return CoreError::value_out_of_range(std::move(detail));
}

CoreError structural_id_error(FixedName column, IdFault fault, double value) {
    if (fault == IdFault::not_numeric) {
        return CoreError::invalid_structural_id(column, "value is not numeric");
    }
    if (fault == IdFault::not_finite) {
        return CoreError::invalid_structural_id(column, "value is not finite");
    }
    std::string detail = "value ";
    append_shortest_double(detail, value);
    switch (fault) {
        case IdFault::not_integer:
            detail += " is not an integer";
            break;
        case IdFault::not_positive:
            detail += " must be greater than 0";
            break;
        default:
            detail += " exceeds INT32_MAX";
            break;
    }
    return CoreError::invalid_structural_id(column, std::move(detail));
}

}  // namespace tagged_detail

namespace {

// Writes the tag, then the low `width` bytes of `value`, little-endian.  The output always has
// room for a tag and eight bytes, so all eight are stored and the count says how many count.
std::size_t put_tagged(std::uint8_t* out, std::uint8_t tag, std::uint64_t value,
                       unsigned width) {
    out[0] = tag;
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    std::memcpy(out + 1, &value, 8);
    return 1 + width;
}

// Integers below 2^27 in magnitude: the high bits of the magnitude share the tag byte.  The
// width is computed, not branched on: magnitudes within a column vary at random.
std::size_t put_integer(std::uint8_t* out, std::uint32_t m, bool negative) {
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
std::size_t put_decimal(std::uint8_t* out, double x) {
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

[[gnu::cold]] CoreError string_too_long_error(std::size_t length) {
    std::string detail = "string length ";
    append_decimal(detail, length);
    detail += " exceeds maximum of 255 bytes";
    return CoreError::value_out_of_range(std::move(detail));
}

}  // namespace

std::size_t encode_numeric_to(std::uint8_t* out, double x) {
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

void encode_numeric_value(Bytes& out, double value) {
    std::uint8_t buf[kMaxNumericSize];
    const std::size_t n = encode_numeric_to(buf, value);
    out.insert(out.end(), buf, buf + n);
}

Result<std::size_t> encode_string_to(std::uint8_t* out, std::string_view text) {
    const std::size_t length = text.size();
    if (length > 255) return fail(string_too_long_error(length));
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

Status encode_string_value(Bytes& out, std::string_view text) {
    if (text.size() > 255) return fail(string_too_long_error(text.size()));
    const std::size_t start = out.size();
    out.resize(start + 2 + text.size());
    const std::size_t written = *encode_string_to(out.data() + start, text);
    out.resize(start + written);
    return {};
}

}  // namespace quorvale
