// Tagged values: every number and text of the node and link rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "header_records.hpp"

namespace quorvale {

template <class T>
struct Decoded {
    T value;
    std::size_t next;  // position after the value
};

// `slice` is the whole record body, so a value may cross a row's declared end but never the
// record's end.  Errors carry no offset.
// `field_name` null: a text tag is invalid_tag; otherwise it is field_type_mismatch.
Result<Decoded<double>> decode_numeric_value(std::span<const std::uint8_t> slice,
                                             std::size_t pos, const std::string* field_name);
Result<Decoded<std::string>> decode_string_value(std::span<const std::uint8_t> slice,
                                                 std::size_t pos, const std::string& field_name,
                                                 std::uint16_t max_size);
Result<std::size_t> skip_value(std::span<const std::uint8_t> slice, std::size_t pos);
Result<Decoded<std::int32_t>> decode_structural_id(std::span<const std::uint8_t> slice,
                                                   std::size_t pos, FixedName column);

void encode_numeric_value(Bytes& out, double value);
// value_out_of_range for a text longer than 255 bytes.
Status encode_string_value(Bytes& out, std::string_view text);

}  // namespace quorvale
