// The rules every value must meet before the row encoder (writer.hpp) takes a column held outside
// the core, each with its one wording: no nulls; identifiers within the 32-bit signed range;
// integers of a numeric field within 2^53 in magnitude, which binary64 holds exactly; texts whose
// offsets, views and dictionary indices stay within their buffers, of valid UTF-8 and at most 255
// bytes.  The core's own columns need only the last: their identifiers are int32, their numbers
// binary64 and their texts bounded by construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/column_view.hpp"
#include "core/model/error.hpp"

namespace quorvale {

// What a column is to the table it belongs to.
enum class ColumnRole : std::uint8_t { identifier, number, text };

// The rules, in the order a column is held to them.
enum class ValueRule : std::uint8_t {
    null,
    outside_int32,  // identifiers
    inexact,        // integers of a numeric field
    unsound_text,
    invalid_utf8,
    text_too_long,
};

// The first value of a column that breaks a rule.
struct ValueFault {
    ValueRule rule = ValueRule::null;
    std::uint64_t row = 0;  // not for text_too_long, which is about the column as a whole
    WideInteger value;      // outside_int32 and inexact
};

// What the scan of one column found: its first fault, and what the table checks and the
// encoder need to know of it.
struct ColumnScan {
    std::optional<ValueFault> fault;
    std::optional<std::int64_t> first_below_one;  // identifiers: the first value below 1
    std::int64_t highest = 0;                     // identifiers: the largest; 0 for no rows
    std::uint64_t longest = 0;                    // texts: the longest in bytes
};

// Holds a column to the rules of its role, the first fault in rule order (a null before
// anything else).
ColumnScan scan_column(const ColumnView& column, ColumnRole role);

// The wording of a fault after the column it is in: "holds a null at row 3".
std::string fault_words(const ValueFault& fault);

// value_out_of_range naming the table by its word ("node" or "link"), the column and the fault:
// "node column 'name' holds invalid UTF-8 at row 3".
CoreError value_fault_error(std::string_view table, std::string_view column,
                            const ValueFault& fault);

}  // namespace quorvale
