// The NOD and LNK records: every row of a table, each a length-prefixed run of tagged values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "byte_order.hpp"
#include "core/model/error.hpp"
#include "core/model/network.hpp"
#include "core/model/schema.hpp"
#include "framing.hpp"

namespace quorvale {

// The rows of a data record as a reader decodes them.
struct DecodedRecord {
    std::vector<IdColumn> structural;  // in the order of the structural names
    Schema schema;                     // the decoded fields, renumbered from 0
    std::vector<Column> columns;
};

// The record name of a data record tag: its letters before the NUL ("NOD").
std::string_view tag_name(const Tag& tag);

// The longest row body the length prefix can declare: it has 15 bits.
inline constexpr std::size_t kMaxRowBody = 32767;

// value_out_of_range for row `row` (0-based) of the record with this tag, whose body is
// `length` bytes long.
CoreError row_too_long_error(const Tag& tag, std::size_t row, std::size_t length);

// Writes the length prefix of a row body of `length` bytes (at most kMaxRowBody) and returns
// its size: one byte below 128, else two, high byte first with the top bit set.
inline std::size_t put_row_prefix(std::uint8_t* out, std::size_t length) {
    if (length < 0x80) {
        out[0] = static_cast<std::uint8_t>(length);
        return 1;
    }
    store_be16(out, static_cast<std::uint16_t>(0x8000u | length));
    return 2;
}

}  // namespace quorvale
