#include "tagged_values.hpp"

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

// Integers below 2^27 in magnitude: the high bits of the magnitude share the tag byte.
std::size_t put_integer(std::uint8_t* out, std::uint32_t m, bool negative) {
    if (!negative && m < 72) {
        out[0] = static_cast<std::uint8_t>(m);
        return 1;
    }
    if (negative && m < 8) {
        out[0] = static_cast<std::uint8_t>(0x60 + m);
        return 1;
    }
    const std::uint8_t base = negative ? 0x68 : 0x48;
    if (m < (1u << 11)) return put_tagged(out, static_cast<std::uint8_t>(base + (m >> 8)), m, 1);
    if (m < (1u << 19)) {
        return put_tagged(out, static_cast<std::uint8_t>(base + 0x08 + (m >> 16)), m, 2);
    }
    return put_tagged(out, static_cast<std::uint8_t>(base + 0x10 + (m >> 24)), m, 3);
}

// Positive numbers that are, within 1e-9, a whole count of tenths, hundredths, thousandths
// or ten-thousandths below 2^32.  Returns 0 when no scale fits.
std::size_t put_decimal(std::uint8_t* out, double x) {
    static constexpr double kScale[4] = {10.0, 100.0, 1000.0, 10000.0};
    for (unsigned k = 0; k < 4; ++k) {
        const double y = kScale[k] * x;
        // Past this, the rounded value is at least 2^32 and cannot be stored; it also keeps
        // the conversion below in range.
        if (!(y < 4294967295.5)) continue;
        // y is positive and below 2^33, so the integer part and the remainder are exact and
        // this rounds halfway cases away from zero.
        const auto whole = static_cast<std::uint64_t>(y);
        const double fraction = y - static_cast<double>(whole);
        const std::uint64_t r = fraction >= 0.5 ? whole + 1 : whole;
        if (!(std::fabs(y - static_cast<double>(r)) < 1e-9)) continue;
        unsigned width = 4;
        if (r < (1u << 8)) {
            width = 1;
        } else if (r < (1u << 16)) {
            width = 2;
        } else if (r < (1u << 24)) {
            width = 3;
        }
        return put_tagged(out, static_cast<std::uint8_t>(0x90 + k * 4 + (width - 1)), r, width);
    }
    return 0;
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
