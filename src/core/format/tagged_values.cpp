/*
 * Holds the out-of-line side of the tagged-value code: the functions that word its errors, and the
 * encoders that append to a Bytes by way of the raw-pointer writers. The error functions only
 * build a CoreError; wrapping it in a failed result is left to the caller.
 */
#include "tagged_values.hpp"

namespace quorvale {

namespace tagged_detail {

CoreError eof_error() {
    return CoreError::unexpected_eof();
}

CoreError invalid_tag_error(std::uint8_t tag) {
    return CoreError::invalid_tag(tag);
}

CoreError type_mismatch_error(const std::string& name, FieldType expected) {
    // There are just two kinds of value to confuse, so the actual type is derived from the
    // expected one.
    const FieldType actual =
        expected == FieldType::numeric ? FieldType::string : FieldType::numeric;
    return CoreError::field_type_mismatch(name, field_type_word(expected), field_type_word(actual));
}

CoreError text_too_long_error(const std::string& name, std::size_t length, std::uint16_t max_size) {
    std::string detail = "field \"";
    detail += name;
    detail += "\" contains ";
    append_decimal(detail, length);
    detail += " bytes, which exceeds max_size ";
    append_decimal(detail, max_size);
    return CoreError::value_out_of_range(std::move(detail));
}

// The first two faults return before value is printed: for not_numeric nothing was decoded, and
// decode_structural_id passes its initial 0.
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

[[gnu::cold]] CoreError string_too_long_error(std::size_t length) {
    std::string detail = "string length ";
    append_decimal(detail, length);
    detail += " exceeds maximum of 255 bytes";
    return CoreError::value_out_of_range(std::move(detail));
}

void encode_numeric_value(Bytes& out, double value) {
    // Full size even for short results, since encode_numeric_to may overwrite all nine bytes; only
    // the first n are kept.
    std::uint8_t buf[kMaxNumericSize];
    const std::size_t n = encode_numeric_to(buf, value);
    out.insert(out.end(), buf, buf + n);
}

Result<std::size_t> encode_string_to(std::uint8_t* out, std::string_view text) {
    const std::size_t length = text.size();
    if (length > 255) return fail(string_too_long_error(length));
    return encode_short_string_to(out, text);
}

// Refuses a long text before out grows, so that failure leaves out as it was. The text must not
// view into out, since the resize may move its storage.
Status encode_string_value(Bytes& out, std::string_view text) {
    if (text.size() > 255) return fail(string_too_long_error(text.size()));
    const std::size_t start = out.size();
    // Makes room for the longer, two-byte head; abc needs one head byte, so the five bytes added
    // shrink to four.
    out.resize(start + 2 + text.size());
    const std::size_t written = *encode_string_to(out.data() + start, text);
    out.resize(start + written);
    return {};
}

}  // namespace quorvale
