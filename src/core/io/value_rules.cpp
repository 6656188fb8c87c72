/*
 * Checks a column against what its role allows and puts a breach into words. A scan returns at
 * most one fault, together with facts gathered for the role, such as the highest identifier or the
 * longest text. The fault carries a rule, a row and, for integers, the offending value; the
 * wording is built from these, and the full error adds the table and column names.
 */
#include "value_rules.hpp"

#include <algorithm>
#include <cstdint>

#include "core/format/text.hpp"
#include "core/model/network.hpp"

namespace quorvale {

namespace {

// The sign and the magnitude are written separately, so a uint64 value too large for int64 still
// prints in full.
std::string decimal(const WideInteger& value) {
    std::string out = value.negative ? "-" : "";
    append_decimal(out, value.magnitude);
    return out;
}

std::int64_t signed_value(const WideInteger& value) {
    return value.negative ? -static_cast<std::int64_t>(value.magnitude)
                          : static_cast<std::int64_t>(value.magnitude);
}

}  // namespace

ColumnScan scan_column(const ColumnView& column, ColumnRole role) {
    ColumnScan scan;
    // A null ends the scan for every role: the checks below do not run and the other facts keep
    // their defaults, so `fault` has to be looked at before they are relied on.
    if (const auto null_row = first_null(column)) {
        scan.fault = ValueFault{ValueRule::null, *null_row, {}};
        return scan;
    }
    switch (role) {
        case ColumnRole::identifier: {
            const IntegerFacts facts = scan_integers(column, INT32_MIN, INT32_MAX);
            if (facts.first_outside) {
                scan.fault = ValueFault{ValueRule::outside_int32, facts.first_outside->row,
                                        facts.first_outside->value};
            }
            // A value below one is noted, not made a fault: -5 lies within the 32-bit range, so it
            // sets `first_below_one` and leaves `fault` empty.
            if (facts.first_below_one) {
                scan.first_below_one = signed_value(facts.first_below_one->value);
            }
            scan.highest = facts.highest;
            break;
        }
        case ColumnRole::number: {
            // Only 64-bit integers can be beyond 2^53; every narrower type is exact.
            constexpr std::int64_t kExact = std::int64_t{1} << 53;
            const auto chunks = column.chunks();
            // Chunks are tested one by one because each carries its own type; a single 64-bit
            // chunk is enough to have the whole column scanned.
            const bool wide = std::any_of(chunks.begin(), chunks.end(), [](const ColumnChunk& c) {
                return c.type == NumberType::int64 || c.type == NumberType::uint64;
            });
            if (!wide) break;
            const IntegerFacts facts = scan_integers(column, -kExact, kExact);
            if (facts.first_outside) {
                scan.fault = ValueFault{ValueRule::inexact, facts.first_outside->row,
                                        facts.first_outside->value};
            }
            break;
        }
        case ColumnRole::text: {
            const TextFacts facts = scan_texts(column);
            scan.longest = facts.longest;
            // The rules are ranked by kind, not by row: an unsound entry at row 9 is reported
            // ahead of invalid UTF-8 at row 2, and length counts only when both other checks pass.
            if (facts.first_unsound) {
                scan.fault = ValueFault{ValueRule::unsound_text, *facts.first_unsound, {}};
            } else if (facts.first_invalid_utf8) {
                scan.fault = ValueFault{ValueRule::invalid_utf8, *facts.first_invalid_utf8, {}};
            } else if (facts.longest > kMaxStringSize) {
                // Only the greatest length is known here, not where it occurs, so row 0 is a
                // filler and fault_words leaves the row out for this rule.
                scan.fault = ValueFault{ValueRule::text_too_long, 0, {}};
            }
            break;
        }
    }
    return scan;
}

std::string fault_words(const ValueFault& fault) {
    std::string out;
    // Appends to `out`, so each case must assign its opening words first; a later assignment would
    // wipe the row.
    auto at_row = [&out, &fault] {
        out += " at row ";
        append_decimal(out, fault.row);
    };
    switch (fault.rule) {
        case ValueRule::null:
            out = "holds a null";
            at_row();
            break;
        case ValueRule::outside_int32:
            // Value 3000000000 at row 7 gives "holds 3000000000 at row 7, outside the 32-bit
            // signed integer range".
            out = "holds " + decimal(fault.value);
            at_row();
            out += ", outside the 32-bit signed integer range";
            break;
        case ValueRule::inexact:
            out = "holds " + decimal(fault.value);
            at_row();
            out += ", beyond 2^53 in magnitude, which a binary64 number cannot hold exactly";
            break;
        case ValueRule::unsound_text:
            out = "has an offset, view or dictionary index outside its buffers";
            at_row();
            break;
        case ValueRule::invalid_utf8:
            out = "holds invalid UTF-8";
            at_row();
            break;
        case ValueRule::text_too_long:
            out = "contains values wider than 255 encoded bytes";
            break;
    }
    return out;
}

CoreError value_fault_error(std::string_view table, std::string_view column,
                            const ValueFault& fault) {
    std::string detail(table);
    detail += " column ";
    detail += quoted(column);
    detail += ' ';
    // Every phrase from fault_words starts with a verb, so it reads on from the column name.
    detail += fault_words(fault);
    return CoreError::value_out_of_range(std::move(detail));
}

}  // namespace quorvale
