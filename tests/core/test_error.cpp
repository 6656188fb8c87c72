/*
 * Checks that each error kind renders its exact text and keeps its data when an offset is added.
 * One function builds a sample error per kind with the wording expected of it, and the first test
 * walks that table in step with kErrorKinds and the names generated from the kind list, so all
 * three must keep the same order. The remaining tests call at() on a finished error and check that
 * the offset goes in front of the message while kind and payload stay as they were.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/model/error.hpp"

namespace quorvale {
namespace {

// Pairs an error with its whole expected text without an offset, so the same string serves for
// both kind_message() and message().
struct KindCase {
    CoreError error;
    std::string message;
};

// The kinds' names, in order, from the table of kinds.
constexpr std::string_view kNames[] = {
#define QUORVALE_ERROR_KIND(kind, python_class, offset) #kind,
#include "core/model/error_kinds.inc"
};

// The position of an entry is its kind's numeric value, so a new kind needs its sample here at the
// same place as in error_kinds.inc. Appending it elsewhere makes the comparisons fail from that
// index on.
std::vector<KindCase> every_kind() {
    std::vector<KindCase> cases;
    auto add = [&](CoreError e, std::string message) {
        cases.push_back({std::move(e), std::move(message)});
    };
    add(CoreError::io("No such file or directory"), "I/O error: No such file or directory");
    add(CoreError::unexpected_eof(), "unexpected end of file");
    add(CoreError::invalid_record_length("NET", 2),
        "invalid NET record length: 2 bytes (minimum 4)");
    add(CoreError::invalid_banner(), "invalid or missing banner record");
    add(CoreError::invalid_text_record("PAR", "payload is not valid UTF-8"),
        "invalid PAR record: payload is not valid UTF-8");
    add(CoreError::invalid_par("missing Zones"), "invalid parameter record (PAR): missing Zones");
    // The found tag is shown as four hex bytes rather than as letters, so the closing zero byte
    // stays visible: 'N', 'O', 'D', 0 becomes 0x4E, 0x4F, 0x44, 0x00.
    add(CoreError::unexpected_record_tag("LNK", {'N', 'O', 'D', 0}),
        "unexpected record tag: expected LNK, got [0x4E, 0x4F, 0x44, 0x00]");
    add(CoreError::invalid_schema("NVR", "payload too short"),
        "invalid NVR schema record: payload too short");
    add(CoreError::invalid_spdcap("payload too short for header"),
        "invalid SPD/CAP table: payload too short for header");
    add(CoreError::invalid_rle("truncated constant run: missing value byte"),
        "invalid RLE stream: truncated constant run: missing value byte");
    add(CoreError::invalid_tag(0x0A), "invalid tag byte: 0x0A");
    add(CoreError::sub_record_overflow(7, 9), "sub-record overflow: declared 7 bytes, consumed 9");
    add(CoreError::field_not_found("speed"), "field \"speed\" not found in schema");
    add(CoreError::field_type_mismatch("speed", "numeric", "string"),
        "field \"speed\" type mismatch: expected numeric, got string");
    add(CoreError::invalid_structural_id("N", "value 0 must be greater than 0"),
        "invalid structural ID in \"N\": value 0 must be greater than 0");
    add(CoreError::column_length_mismatch("B", 3, 2),
        "column \"B\" length mismatch: expected 3 rows, got 2");
    add(CoreError::missing_structural_column("A"), "missing required structural column: \"A\"");
    add(CoreError::row_count_mismatch("NOD", 10, 9), "NOD row count mismatch: expected 10, got 9");
    add(CoreError::duplicate_field_name("speed"), "duplicate field name: \"speed\"");
    add(CoreError::reserved_field_name("N"), "\"N\" is a reserved structural field name");
    add(CoreError::value_out_of_range("string length 256 exceeds maximum of 255 bytes"),
        "value out of range: string length 256 exceeds maximum of 255 bytes");
    return cases;
}

TEST(CoreError, EveryKindRendersItsTemplateInOrder) {
    auto cases = every_kind();
    // Both sizes must be checked before the loop, and fatally, because it indexes kNames and
    // kErrorKinds with positions taken from cases.
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(kErrorKindCount));
    ASSERT_EQ(std::size(kNames), static_cast<std::size_t>(kErrorKindCount));
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(kNames[i]);
        EXPECT_EQ(c.error.kind(), kErrorKinds[i]);
        // Ties the enumerator's number to its place in the table, so reordering the enum alone is
        // noticed too.
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
        EXPECT_EQ(c.error.kind_name(), kNames[i]);
        EXPECT_EQ(c.error.kind_message(), c.message);
        EXPECT_EQ(c.error.message(), c.message);  // no offset, no prefix
        EXPECT_FALSE(c.error.offset().has_value());
        names.insert(c.error.kind_name());
    }
    // A set drops duplicates, so equal sizes mean that no two kinds share a name.
    EXPECT_EQ(names.size(), cases.size());
}

TEST(CoreError, OffsetPrefixIsPresentEvenForZero) {
    CoreError at12 = CoreError::unexpected_eof().at(12);
    EXPECT_EQ(at12.message(), "at byte offset 12: unexpected end of file");
    EXPECT_EQ(at12.kind_message(), "unexpected end of file");
    CoreError at0 = CoreError::unexpected_eof().at(0);
    // Offset 0 is a real position, the first byte of the input, and must differ from having no
    // offset. Testing the number instead of has_value() would lose the prefix here.
    ASSERT_TRUE(at0.offset().has_value());
    EXPECT_EQ(*at0.offset(), 0u);
    EXPECT_EQ(at0.message(), "at byte offset 0: unexpected end of file");
    CoreError big = CoreError::invalid_spdcap("payload too short for header").at(103);
    EXPECT_EQ(big.message(),
              "at byte offset 103: invalid SPD/CAP table: payload too short for header");
}

// The offset is added after construction, so at() has to carry over the kind and the detail text;
// text() returns the detail alone, without the template around it.
TEST(CoreError, ReraisingKeepsKindAndPayload) {
    CoreError e = CoreError::invalid_rle("RLE produced 892 values, expected 891").at(200);
    EXPECT_EQ(e.kind(), ErrorKind::invalid_rle);
    EXPECT_EQ(e.text(), "RLE produced 892 values, expected 891");
    EXPECT_EQ(e.offset(), 200u);
}

}  // namespace
}  // namespace quorvale
