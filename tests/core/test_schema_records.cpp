/*
 * Checks schema records in both directions: a schema is written as a tag, a count and zero-ended
 * names, and such bytes are read back into a schema. The count includes the structural names that
 * stand first, but the schema read back leaves them out, so the caller must tell the reader how
 * many there are. The reader takes looser forms than the writer makes, and reports the first
 * problem in a fixed order of checks.
 */
#include <gtest/gtest.h>

#include "core/format/schema_records.hpp"
#include "head_test_support.hpp"

namespace quorvale {
namespace {

using head_test::bytes_of;
using namespace std::string_view_literals;

// An expected field carries no index, since expect_fields derives it from the position in the
// list.
struct Field {
    std::string_view name;
    FieldType type;
    std::uint16_t max_size;
};

void expect_fields(const Schema& schema, const std::vector<Field>& expected) {
    // A difference in size ends this helper before the loop could index past the schema's end; the
    // calling test still goes on.
    ASSERT_EQ(schema.size(), expected.size());
    std::size_t i = 0;
    for (const Field& f : expected) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(schema[i].name, f.name);
        // Indexes start at 0 with the first field after the structural names.
        EXPECT_EQ(schema[i].index, i);
        EXPECT_EQ(schema[i].field_type, f.type);
        EXPECT_EQ(schema[i].max_size, f.max_size);
        ++i;
    }
}

TEST(SchemaRecord, WorkedExamplesWriteAndReadBack) {
    const Schema nodes({{"speed", 0, FieldType::numeric, 0}, {"name", 1, FieldType::string, 20}});
    // The count byte 0x33 is the digit 3: the structural N and two fields. The size 20 is written
    // as the digits 0x32 0x30 after '='.
    const Bytes node_payload = write_schema_record(kNvrTag, kNodeStructural, nodes);
    EXPECT_EQ(node_payload,
              (Bytes{0x4E, 0x56, 0x52, 0x20, 0x33, 0x00, 0x4E, 0x00, 0x73, 0x70, 0x65,
                     0x65, 0x64, 0x00, 0x6E, 0x61, 0x6D, 0x65, 0x3D, 0x32, 0x30, 0x00}));
    auto node_back = read_schema_record(node_payload, "NVR", 1);
    ASSERT_TRUE(node_back) << node_back.error().message();
    expect_fields(*node_back, {{"speed", FieldType::numeric, 0}, {"name", FieldType::string, 20}});

    // Even an empty schema gives a count of 2, for A and B.
    const Bytes link_payload = write_schema_record(kLvrTag, kLinkStructural, Schema());
    EXPECT_EQ(link_payload, (Bytes{0x4C, 0x56, 0x52, 0x20, 0x32, 0x00, 0x41, 0x00, 0x42, 0x00}));
    auto link_back = read_schema_record(link_payload, "LVR", 2);
    ASSERT_TRUE(link_back);
    EXPECT_TRUE(link_back->empty());
}

TEST(SchemaRecord, AcceptsLooseButReadableForms) {
    struct Case {
        std::string_view body;  // after the tag
        std::size_t structural;
        std::vector<Field> fields;
    };
    // The count may have white space around it, U+3000 included, or a plus sign. Empty names are
    // skipped, so "+3" matches N, speed and name=+20 despite the extra zero bytes, and the last
    // name needs no zero byte after it. Structural names are passed over by position, so X, Q and
    // R do as well as N, A and B. Reading also lets a repeated name through, which build_schema
    // would refuse.
    const Case cases[] = {
        {" 3 \0N\0speed\0name=20\0"sv,
         1,
         {{"speed", FieldType::numeric, 0}, {"name", FieldType::string, 20}}},
        {"+3\0N\0\0\0speed\0\0name=+20"sv,
         1,
         {{"speed", FieldType::numeric, 0}, {"name", FieldType::string, 20}}},
        {"\u3000 2\t\0X\0v=255\0"sv, 1, {{"v", FieldType::string, 255}}},
        {"4\0A\0B\0N\0N\0"sv, 2, {{"N", FieldType::numeric, 0}, {"N", FieldType::numeric, 0}}},
        {"2\0Q\0R"sv, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Bytes payload = bytes_of("NVR ");
        // The sv suffix on the bodies gives them their full length; without it each would end at
        // its first zero byte.
        payload.insert(payload.end(), c.body.begin(), c.body.end());
        auto schema = read_schema_record(payload, "NVR", c.structural);
        ASSERT_TRUE(schema) << schema.error().message();
        expect_fields(*schema, c.fields);
    }
}

TEST(SchemaRecord, FailsWithTheFirstProblemInOrder) {
    struct Case {
        Bytes payload;
        std::string_view record;
        std::size_t structural;
        std::string_view detail;
    };
    auto nvr = [](std::string_view body) { return bytes_of("NVR " + std::string(body)); };
    auto lvr = [](std::string_view body) { return bytes_of("LVR " + std::string(body)); };
    // The checks run in order: payload length, count encoding, count value, name encoding,
    // declared against found, the structural minimum, then the fields from left to right. A size,
    // unlike the count, may not have a blank before it. An entry is split at its first '=', so
    // "a=b=3" has the size text "b=3", and a bad size is reported before an empty name, as "="
    // shows. The sizes 0 and 256 are shown as numbers, while 70000, past the 16-bit limit of
    // 65535, is shown as quoted text.
    const Case cases[] = {
        {bytes_of("NVR"), "NVR", 1, "payload too short"},
        {nvr(""), "NVR", 1, R"(invalid field count: "")"},
        {nvr("3a\0N\0a\0b\0"sv), "NVR", 1, R"(invalid field count: "3a")"},
        {nvr(" -1 \0N\0"sv), "NVR", 1, R"(invalid field count: " -1 ")"},
        {nvr("+\0N\0"sv), "NVR", 1, R"(invalid field count: "+")"},
        {nvr("99999999999999999999\0N\0"sv), "NVR", 1,
         R"(invalid field count: "99999999999999999999")"},
        {nvr("\xff\0N\0"sv), "NVR", 1, "invalid field count encoding"},
        // Name encoding is checked before the count is compared.
        {nvr("9\0N\0a\xC3\0b\0"sv), "NVR", 1, "invalid field name encoding"},
        {nvr("4\0N\0a\0b\0"sv), "NVR", 1, "declared 4 fields but found 3"},
        {nvr("0\0"sv), "NVR", 1, "declared 0 fields but expected at least 1 structural fields"},
        {lvr("1\0A\0"sv), "LVR", 2, "declared 1 fields but expected at least 2 structural fields"},
        {nvr("2\0N\0name= 20\0"sv), "NVR", 1, R"(invalid string size for field "name": " 20")"},
        {nvr("2\0N\0name=\0"sv), "NVR", 1, R"(invalid string size for field "name": "")"},
        {nvr("2\0N\0=20\0"sv), "NVR", 1, "string field name is empty"},
        {nvr("2\0N\0=\0"sv), "NVR", 1, R"(invalid string size for field "": "")"},
        {nvr("2\0N\0name=0\0"sv), "NVR", 1, R"(invalid string size for field "name": 0)"},
        {nvr("2\0N\0name=256\0"sv), "NVR", 1, R"(invalid string size for field "name": 256)"},
        {nvr("2\0N\0name=70000\0"sv), "NVR", 1, R"(invalid string size for field "name": "70000")"},
        {nvr("2\0N\0a=b=3\0"sv), "NVR", 1, R"(invalid string size for field "a": "b=3")"},
        {nvr("3\0N\0ok\0bad=x\0"sv), "NVR", 1, R"(invalid string size for field "bad": "x")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        auto schema = read_schema_record(c.payload, c.record, c.structural);
        ASSERT_FALSE(schema);
        EXPECT_EQ(schema.error().kind(), ErrorKind::invalid_schema);
        EXPECT_EQ(schema.error().fixed(), c.record);
        EXPECT_EQ(schema.error().text(), c.detail);
        // The reader is given only the payload, not its place in a file, so the error carries no
        // offset.
        EXPECT_FALSE(schema.error().offset().has_value());
    }
    // With no zero byte at all, the count text runs to the end of the payload.
    auto schema = read_schema_record(bytes_of("NVR 3a"), "NVR", 1);
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().message(), R"(invalid NVR schema record: invalid field count: "3a")");
}

TEST(SchemaRecord, WritesCountNamesAndSizes) {
    // The sizes 1 and 255 are the limits of the valid range, and the count is 5: A, B and three
    // fields. Only string fields get '=' and a size.
    const Schema links({{"cap", 0, FieldType::numeric, 0},
                        {"label", 1, FieldType::string, 255},
                        {"x", 2, FieldType::string, 1}});
    EXPECT_EQ(write_schema_record(kLvrTag, kLinkStructural, links),
              bytes_of("LVR 5\0A\0B\0cap\0label=255\0x=1\0"sv));
    EXPECT_EQ(write_schema_record(kNvrTag, kNodeStructural, Schema()), bytes_of("NVR 1\0N\0"sv));
}

}  // namespace
}  // namespace quorvale
