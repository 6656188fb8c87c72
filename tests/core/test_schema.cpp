/*
 * Checks the rules for a table's fields layer by layer: a type word with its optional size, a
 * single name, then a whole list of specs turned into a schema, and last the reserved-name check
 * and the quoting of text. The helpers make specs that go through build_schema, which gives either
 * a schema numbered in list order or the first failure met in that order. Many failures are
 * compared by their full message, so rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format/text.hpp"
#include "core/model/schema.hpp"

namespace quorvale {
namespace {

// The size is absent rather than 0, because parse_field_type refuses a numeric field even with a
// size of 0.
FieldSpec numeric(std::string name) {
    return {std::move(name), FieldType::numeric, std::nullopt};
}
// The size is not checked here, so a test can hand 0 or 256 on to build_schema.
FieldSpec string_field(std::string name, std::uint16_t size) {
    return {std::move(name), FieldType::string, size};
}

TEST(ParseFieldType, WordsAndSizes) {
    struct Case {
        std::string_view word;
        std::optional<std::uint16_t> size;
        std::optional<std::string_view> violation;
    };
    // Words must match exactly: a capital letter or a leading blank makes them unknown. A string
    // may come without a size, but a size that is given must lie within 1 to 255, so both limits
    // are tried along with their neighbours 0 and 256.
    const Case cases[] = {
        {"numeric", std::nullopt, std::nullopt},
        {"numeric", 0, kNumericSizeMessage},
        {"numeric", 12, kNumericSizeMessage},
        {"string", std::nullopt, std::nullopt},
        {"string", 1, std::nullopt},
        {"string", 255, std::nullopt},
        {"string", 0, kStringSizeMessage},
        {"string", 256, kStringSizeMessage},
        {"Numeric", std::nullopt, kBadFieldTypeMessage},
        {"STRING", std::nullopt, kBadFieldTypeMessage},
        {" numeric", std::nullopt, kBadFieldTypeMessage},
        {"", std::nullopt, kBadFieldTypeMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word));
        auto r = parse_field_type(c.word, c.size);
        if (c.violation) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.violation);
        } else {
            // The size comes back as it was given, so an absent one stays absent and does not
            // become 0.
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->max_size, c.size);
        }
    }
    // The table above compares with the constants themselves and would pass with any wording;
    // these literals fix the text.
    EXPECT_EQ(std::string(kBadFieldTypeMessage), "field_type must be 'numeric' or 'string'");
    EXPECT_EQ(std::string(kNumericSizeMessage), "numeric fields must not declare max_size");
    EXPECT_EQ(std::string(kStringSizeMessage), "string field max_size must be within 1..=255");
}

TEST(CheckFieldName, EmptyAndUnwritableNames) {
    EXPECT_EQ(check_field_name(""), std::optional<RuleViolation>("field name must not be empty"));
    EXPECT_EQ(check_field_name("speed"), std::nullopt);
    // In a schema record '=' parts a name from its size and a zero byte ends the name, so neither
    // can stand inside one.
    EXPECT_EQ(check_field_name("a=b"), kUnwritableNameMessage);
    // The explicit length of 3 keeps the zero byte in the view; without it the view would end
    // after "a", a name with nothing wrong in it.
    EXPECT_EQ(check_field_name(std::string_view("a\0b", 3)), kUnwritableNameMessage);
}

TEST(BuildSchema, NumbersFieldsAndKeepsCase) {
    // Names that differ only in case are two fields, and a lookup must match the case exactly, so
    // "SPEED" finds neither of them.
    std::vector<FieldSpec> specs{numeric("speed"), numeric("Speed"), string_field("name", 20)};
    auto schema = build_schema(std::move(specs));
    ASSERT_TRUE(schema.has_value());
    ASSERT_EQ(schema->size(), 3u);
    EXPECT_EQ((*schema)[2].index, 2u);
    EXPECT_EQ((*schema)[2].max_size, 20);
    // A numeric field has no size in its spec and holds 0 once built.
    EXPECT_EQ((*schema)[0].max_size, 0);
    EXPECT_EQ(schema->find("Speed")->index, 1u);
    EXPECT_EQ(schema->find("SPEED"), nullptr);
    EXPECT_TRUE(build_schema({})->empty());
    EXPECT_EQ(Schema().find("x"), nullptr);
}

TEST(BuildSchema, FirstFailureInFieldOrder) {
    // The two fields differ in type and size; the name alone makes them duplicates.
    auto dup = build_schema({numeric("speed"), string_field("name", 10), string_field("speed", 5)});
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message(), "duplicate field name: \"speed\"");

    // A duplicate of the third field is reported before its bad size ...
    auto dup_first = build_schema({numeric("a"), numeric("b"), string_field("a", 0)});
    EXPECT_EQ(dup_first.error().kind(), ErrorKind::duplicate_field_name);
    // ... and a bad size of the first field before a later duplicate.
    auto size_first = build_schema({string_field("speed", 0), numeric("x"), numeric("x")});
    EXPECT_EQ(size_first.error().message(),
              "value out of range: string field \"speed\" declares max_size 0, but valid values "
              "are 1..=255");
    // 256 still fits the 16-bit size, so it arrives unchanged and is refused by the range check.
    // The quote in the name is escaped in the message.
    auto too_big = build_schema({string_field("na\"me", 256)});
    EXPECT_EQ(too_big.error().kind_message(),
              "value out of range: string field \"na\\\"me\" declares max_size 256, but valid "
              "values are 1..=255");
}

TEST(BuildSchema, FirstDuplicateAmongManyFields) {
    // The second "f70000" stands before the second "f10": the duplicate met first in field
    // order is named, not the one whose first field comes first.
    constexpr std::size_t kFields = 100'000;
    std::vector<FieldSpec> specs;
    specs.reserve(kFields + 3);
    for (std::size_t i = 0; i < kFields; ++i) specs.push_back(numeric("f" + std::to_string(i)));
    // This field is wrong twice, as a duplicate and by its size 0, and the duplicate is what gets
    // reported.
    specs.push_back(string_field("f70000", 0));
    specs.push_back(numeric("f10"));
    specs.push_back(string_field("late", 0));
    auto dup = build_schema(std::move(specs));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message(), "duplicate field name: \"f70000\"");

    // The same names without the three extra fields do build, so the failure above is not due to
    // their number. Comparing each name with all those before it would take about 5 billion
    // comparisons here.
    std::vector<FieldSpec> distinct;
    for (std::size_t i = 0; i < kFields; ++i) distinct.push_back(numeric("f" + std::to_string(i)));
    auto schema = build_schema(std::move(distinct));
    ASSERT_TRUE(schema.has_value());
    EXPECT_EQ(schema->size(), kFields);
    EXPECT_EQ((*schema)[kFields - 1].name, "f99999");
}

TEST(BuildSchema, RefusesNamesASchemaRecordCannotCarry) {
    auto eq = build_schema({numeric("a=b")});
    ASSERT_FALSE(eq.has_value());
    EXPECT_EQ(eq.error().kind(), ErrorKind::value_out_of_range);
    // Built with its length, the string keeps its zero byte and is three characters long.
    auto nul = build_schema({numeric(std::string("a\0b", 3))});
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind(), ErrorKind::value_out_of_range);
}

TEST(Schema, CheckReservedNamesTheReservedWord) {
    // build_schema accepts a field called "N"; reserved names are a separate check, made against
    // the list of the table concerned.
    auto node = build_schema({numeric("x"), numeric("N")});
    auto r = node->check_reserved(kNodeStructural);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "\"N\" is a reserved structural field name");
    EXPECT_TRUE(node->check_reserved(kLinkStructural).has_value());  // N is fine for links

    auto link = build_schema({numeric("B"), numeric("A")});
    auto lr = link->check_reserved(kLinkStructural);
    EXPECT_EQ(lr.error().fixed(), "B");  // schema order decides, not reserved-name order
    // Reserved names are matched by exact case, so "n" and "a" pass.
    EXPECT_TRUE(build_schema({numeric("n"), numeric("a")})->check_reserved(kLinkStructural));
}

TEST(QuotedForm, Escapes) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"speed", "\"speed\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"it's", "\"it's\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string_view("a\0b", 3), "\"a\\0b\""},
        {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},            // é as it is
        {"e\xCC\x81", "\"e\\u{301}\""},                // combining acute accent
        {"\xC2\xA0", "\"\\u{a0}\""},                   // no-break space is not printable
        {"a b", "\"a b\""},                            // the blank is
        {"\xE2\x80\x8B", "\"\\u{200b}\""},             // zero width space (format)
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji as it is
        {"\xE6\x97\xA5", "\"\xE6\x97\xA5\""},          // CJK as it is
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoted(c.text), c.expected);
    }
}

}  // namespace
}  // namespace quorvale
