/*
 * Checks which column values a scan accepts and how its refusals are worded. A view goes through
 * scan_column, and value_fault_error turns the fault, if there is one, into the message that is
 * compared. The cases vary element type, text layout and role, because the role decides which
 * range applies to a number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "column_view_support.hpp"
#include "core/io/value_rules.hpp"

namespace quorvale {
namespace {

using namespace column_test;

// The fault is optional and may be dereferenced only after the test for it; the column is named c
// in every message.
std::string outcome(const ColumnView& view, ColumnRole role, const char* table = "node") {
    const ColumnScan scan = scan_column(view, role);
    if (!scan.fault) return "ok";
    return value_fault_error(table, "c", *scan.fault).message();
}

TEST(ValueRules, EachRuleHasItsOneWording) {
    Store store;
    ColumnView nulls = doubles(store, {1, 2, 3});
    {
        // This is a copy, so the new validity takes effect only through the view rebuilt around it
        // below. Rows 0, 1 and 2 use bits 3, 4 and 5, and the clear bit 4 makes row 1 null.
        ColumnChunk chunk = nulls.chunks()[0];
        // Bits count from the start of the buffer, three elements before the first row.
        chunk.validity = {store.keep(std::vector<std::uint8_t>{0b101000}), 1};
        nulls = ColumnView();
        nulls.add(chunk);
    }
    // Limits are passed by a single step: 2^31 is one above the largest int32, -(2^53) - 1 is one
    // too far in magnitude, and 256 is one byte over 255. The width message names no row, unlike
    // the others.
    const struct {
        ColumnView view;
        ColumnRole role;
        const char* expected;
    } cases[] = {
        {nulls, ColumnRole::number, "value out of range: node column \"c\" holds a null at row 1"},
        {numbers<std::int64_t>(store, NumberType::int64, {1, std::int64_t{1} << 31}),
         ColumnRole::identifier,
         "value out of range: node column \"c\" holds 2147483648 at row 1, outside the 32-bit "
         "signed integer range"},
        {numbers<std::int64_t>(store, NumberType::int64, {0, -(std::int64_t{1} << 53) - 1}),
         ColumnRole::number,
         "value out of range: node column \"c\" holds -9007199254740993 at row 1, beyond 2^53 in "
         "magnitude, which a binary64 number cannot hold exactly"},
        {texts(store, TextLayout::offsets32, {"ok", "\xC3"}), ColumnRole::text,
         "value out of range: node column \"c\" holds invalid UTF-8 at row 1"},
        {texts(store, TextLayout::offsets64, {"", std::string(256, 'a')}), ColumnRole::text,
         "value out of range: node column \"c\" contains values wider than 255 encoded bytes"},
        // Within the rules: 2^53 itself, every uint8, 255 bytes.
        {numbers<std::int64_t>(store, NumberType::int64, {std::int64_t{1} << 53}),
         ColumnRole::number, "ok"},
        {numbers<std::uint8_t>(store, NumberType::uint8, {0, 255}), ColumnRole::identifier, "ok"},
        {texts(store, TextLayout::views, {std::string(255, 'a')}), ColumnRole::text, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.view, c.role), c.expected);
}

// Even when the other fault is in an earlier row.
TEST(ValueRules, ANullComesBeforeAnyOtherFault) {
    Store store;
    ColumnView view = numbers<std::int64_t>(store, NumberType::int64, {std::int64_t{1} << 40, 5});
    ColumnChunk chunk = view.chunks()[0];
    // Bit 3 belongs to row 0 and the clear bit 4 to row 1. Row 0 holds 2^40, outside the
    // identifier range, yet the null is what gets reported.
    chunk.validity = {store.keep(std::vector<std::uint8_t>{0b01000}), 1};
    view = ColumnView();
    view.add(chunk);
    EXPECT_EQ(outcome(view, ColumnRole::identifier, "link"),
              "value out of range: link column \"c\" holds a null at row 1");
}

TEST(ValueRules, IdentifiersReportTheirFirstValueBelowOneAndTheirHighest) {
    Store store;
    const ColumnScan scan =
        scan_column(int32s(store, {4, 0, 9, -3}, {2, 2}), ColumnRole::identifier);
    // Identifiers below one are no fault to the scan, which reports them separately. The result is
    // the value 0 from row 1, kept even though the later -3 is lower.
    EXPECT_FALSE(scan.fault);
    EXPECT_EQ(scan.first_below_one, 0);
    EXPECT_EQ(scan.highest, 9);
}

}  // namespace
}  // namespace quorvale
