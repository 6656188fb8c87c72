/*
 * Checks the read that takes only the head of a network file: the header texts and numbers, the
 * two lookup tables and the two field schemas. Inputs are put together from small framed records,
 * and the fixture feeds each one to the reader from memory and from a file, which must give the
 * same results. Damaged or misordered records must end in an error of a given kind, with an offset
 * where one is expected. The last test walks the head directly and goes on with the record after
 * it.
 */
#include <gtest/gtest.h>

#include "core/io/reader.hpp"
#include "head_test_support.hpp"

namespace quorvale {
namespace {

using head_test::bytes_of;
using head_test::concat;
using head_test::framed;
using head_test::SourceKind;
using head_test::SourceOf;
using namespace std::string_view_literals;

using namespace head_test::smallest;

const Bytes kTail = concat({kNod, kLnk, kEnd});

class InfoReaderTest : public testing::TestWithParam<SourceKind> {
  protected:
    Result<NetworkInfo> read(const Bytes& bytes) {
        // src lives until the read has returned, though its source is moved out, so anything it
        // holds for that source outlasts the read.
        SourceOf src(bytes, GetParam());
        return read_network_info(std::move(src.source));
    }
};

INSTANTIATE_TEST_SUITE_P(Sources, InfoReaderTest,
                         testing::Values(SourceKind::buffer, SourceKind::file),
                         [](const auto& info) { return head_test::source_kind_name(info.param); });

TEST_P(InfoReaderTest, ReadsTheSmallestNetworkWithOrWithoutItsRows) {
    // The exact offsets expected further down rest on these sizes: 155 bytes of head and 24 of
    // tail.
    EXPECT_EQ(concat({head(), kTail}).size(), 179u);
    for (const Bytes& input : {concat({head(), kTail}), head()}) {
        auto info = read(input);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->header.banner, "NET PGM=QUORVALE VER=0.2.1");
        EXPECT_EQ(info->header.run_id, "QUORVALE");
        EXPECT_EQ(info->header.zones, 0u);
        EXPECT_EQ(info->header.nodes, 0u);
        EXPECT_EQ(info->header.links, 0u);
        EXPECT_EQ(info->header.node_recs, 0u);
        EXPECT_FALSE(info->header.left_drive);
        EXPECT_EQ(info->speed_table, LookupTable{});
        EXPECT_EQ(info->capacity_table, LookupTable{});
        EXPECT_TRUE(info->node_schema.empty());
        EXPECT_TRUE(info->link_schema.empty());
    }
}

TEST_P(InfoReaderTest, ReadsHeaderTablesAndSchemas) {
    // Speed 50 in the first entry, 25.6 in all others.
    const Bytes spd = framed("SPD\0\x0E\0\x20\x80\xC0\x01\x00\xF4\x7A\x83\x00\x7B\x83\x01"sv);
    // NodeRecs need not match any rows: this read never looks at them.
    const Bytes input = concat({
        framed("NET custom \0"sv),
        framed("ID=ID=run7\0"sv),
        framed("PAR Zones=5 Nodes=9 Links=2 NodeRecs=700 LeftDrive=1\0"sv),
        spd,
        kCap,
        framed("NVR 3\0N\0speed\0name=20\0"sv),
        framed("LVR 3\0A\0B\0lanes\0"sv),
        bytes_of("trailing bytes are never read"),
    });
    auto info = read(input);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->header.banner, "NET custom");
    EXPECT_EQ(info->header.run_id, "run7");
    EXPECT_EQ(info->header.zones, 5u);
    EXPECT_EQ(info->header.nodes, 9u);
    EXPECT_EQ(info->header.links, 2u);
    EXPECT_EQ(info->header.node_recs, 700u);
    EXPECT_TRUE(info->header.left_drive);
    EXPECT_EQ(info->speed_table[0], 50.0);
    EXPECT_EQ(info->speed_table[1], 25.6);
    EXPECT_EQ(info->speed_table[890], 25.6);
    // The declared count includes the key names: NVR 3 is N and two fields, and LVR 3 is A, B and
    // one field. Only the fields reach the schema.
    ASSERT_EQ(info->node_schema.size(), 2u);
    EXPECT_EQ(info->node_schema[1].name, "name");
    EXPECT_EQ(info->node_schema[1].max_size, 20u);
    ASSERT_EQ(info->link_schema.size(), 1u);
    EXPECT_EQ(info->link_schema[0].name, "lanes");
}

TEST_P(InfoReaderTest, ErrorsCarryTheOffsetOfTheirRecord) {
    Bytes bad_cap = kCap;
    // Index 12 is the ninth payload byte, after the four-byte length. A wrong value there counts
    // as a bad table, not as a bad run.
    bad_cap[12] = 0xC1;
    Bytes cut_lvr = head();
    // The LVR record takes bytes 141 to 154. Its length stays whole and only the payload is short,
    // so the error points at 145, where the payload starts.
    cut_lvr.resize(cut_lvr.size() - 5);
    Bytes bad_rle = kSpd;
    bad_rle[13] = 0x7C;  // a constant run of 892
    struct Case {
        const char* label;
        Bytes input;
        ErrorKind kind;
        std::optional<std::uint64_t> offset;
        std::string_view message;
    };
    // Errors in a tag or table carry the reader's position after the record, not its start. The
    // first three records take 91 bytes, and SPD, CAP and NVR 19, 19 and 12, which gives 110, 129
    // and 141; the short SPD of 12 bytes ends at 103. A bad length is reported at the length
    // itself, and errors in the text of a record have no offset.
    const Case cases[] = {
        {"empty", {}, ErrorKind::unexpected_eof, 0, "at byte offset 0: unexpected end of file"},
        {"cut inside the LVR record", cut_lvr, ErrorKind::unexpected_eof, 145, ""},
        {"LVR length too small", concat({kNet, kId, kPar, kSpd, kCap, kNvr, {3, 0, 0, 0}}),
         ErrorKind::invalid_record_length, 141,
         "at byte offset 141: invalid LVR record length: 3 bytes (minimum 4)"},
        {"SPD where CAP belongs", concat({kNet, kId, kPar, kSpd, kSpd, kNvr, kLvr}),
         ErrorKind::unexpected_record_tag, 129,
         "at byte offset 129: unexpected record tag: expected CAP, got [0x53, 0x50, 0x44, 0x00]"},
        {"CAP header bytes", concat({kNet, kId, kPar, kSpd, bad_cap, kNvr, kLvr}),
         ErrorKind::invalid_spdcap, 129, ""},
        {"short SPD", concat({kNet, kId, kPar, framed("SPD\0\x0B\0\x20\x80"sv), kCap}),
         ErrorKind::invalid_spdcap, 103,
         "at byte offset 103: invalid SPD/CAP table: payload too short for header"},
        {"SPD stream too long", concat({kNet, kId, kPar, bad_rle, kCap, kNvr, kLvr}),
         ErrorKind::invalid_rle, 110,
         "at byte offset 110: invalid RLE stream: RLE produced 892 values, expected 891"},
        {"NVR tag ending in NUL",
         concat({kNet, kId, kPar, kSpd, kCap,
                 framed("NVR\0"
                        "1\0N\0"sv),
                 kLvr}),
         ErrorKind::unexpected_record_tag, 141, ""},
        {"NVR count", concat({kNet, kId, kPar, kSpd, kCap, framed("NVR 2\0N\0"sv), kLvr}),
         ErrorKind::invalid_schema, std::nullopt,
         "invalid NVR schema record: declared 2 fields but found 1"},
        {"LVR names", concat({kNet, kId, kPar, kSpd, kCap, kNvr, framed("LVR 2\0A\0"sv)}),
         ErrorKind::invalid_schema, std::nullopt,
         "invalid LVR schema record: declared 2 fields but found 1"},
        {"END record first", Bytes(kTail.end() - 8, kTail.end()), ErrorKind::invalid_banner,
         std::nullopt, "invalid or missing banner record"},
        {"ID record missing", concat({kNet, kPar, kSpd, kCap, kNvr, kLvr}), ErrorKind::invalid_par,
         std::nullopt, "invalid parameter record (PAR): missing PAR prefix"},
        {"PAR not UTF-8", concat({kNet, kId, framed("PAR \xFF\0"sv)}),
         ErrorKind::invalid_text_record, std::nullopt,
         "invalid PAR record: payload is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto info = read(c.input);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().kind(), c.kind);
        EXPECT_EQ(info.error().offset(), c.offset);
        // An empty message in the table means that only kind and offset are compared.
        if (!c.message.empty()) {
            EXPECT_EQ(info.error().message(), c.message);
        }
    }
}

TEST(InfoReader, MissingFileIsIoWithoutOffset) {
    // The failed open comes out of the read as its error, and no byte has been reached that an
    // offset could name.
    auto info = read_network_info(ByteSource::file("/nonexistent-dir/quorvale/missing.qvn"));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), ErrorKind::io);
    EXPECT_FALSE(info.error().offset().has_value());
}

TEST(InfoReader, HeadWalkLeavesTheReaderAfterTheLinkSchema) {
    auto reader = RecordReader::open(ByteSource::buffer(concat({head(), kTail})));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(read_network_head(*reader));
    // The head ends at 155, and the next record must be NOD. read_record is given that name, but
    // the tag itself is checked by expect_tag.
    EXPECT_EQ(reader->offset(), 155u);
    auto next = reader->read_record("NOD");
    ASSERT_TRUE(next);
    EXPECT_TRUE(expect_tag(next->bytes(), kNodTag, "NOD", reader->offset()));
}

}  // namespace
}  // namespace quorvale
