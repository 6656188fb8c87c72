/*
 * Feeds small hand-built files to read_network and compares the resulting network, printed by
 * describe, or the error's kind, message and offset. The tests of ReaderTest go through its read
 * method and run once from a buffer and once from a file, so both sources must behave alike. The
 * sample's head and rows are built separately, so that a test can keep a good head and damage what
 * follows it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/io/reader.hpp"
#include "head_test_support.hpp"
#include "hex_bytes.hpp"
#include "network_test_support.hpp"

namespace quorvale {
namespace {

using head_test::bytes_of;
using head_test::concat;
using head_test::framed;
using head_test::SourceKind;
using head_test::SourceOf;
using net_test::describe;
using testing_bytes::hex;
using testing_bytes::operator+;
using namespace std::string_view_literals;

using namespace head_test::smallest;

// Nodes: speed, name (20), and speed again; links: lanes, label (8).  Trailing defaults are
// left out of the second and third node rows and of the second link row.
Bytes sample_head() {
    // The counts in NVR and LVR include the structural columns: N and three fields make 4, as do
    // A, B and two fields. The sv suffix matters, because it keeps the zero bytes inside and at
    // the end of the literals, where a plain C string would stop at the first.
    return concat({kNet, kId, framed("PAR Zones=0 Nodes=3 Links=2 NodeRecs=3\0"sv), kSpd, kCap,
                   framed("NVR 4\0N\0speed\0name=20\0speed\0"sv),
                   framed("LVR 4\0A\0B\0lanes\0label=8\0"sv)});
}
Bytes sample_rows() {
    // The first byte of a row counts the bytes after it: 6, 3 and 1 for the nodes, 5 and 2 for the
    // links. A row that ends early has left out its trailing values.
    return concat({framed(bytes_of("NOD\0"sv) + hex("06 01 32 C2 61 62 07  03 02 90 05  01 03")),
                   framed(bytes_of("LNK\0"sv) + hex("05 01 02 02 C1 78  02 02 03")), kEnd});
}
Bytes sample() {
    return concat({sample_head(), sample_rows()});
}

// The text describe gives for the sample's head. It does not depend on the fields selected, so
// expected results are this plus the columns.
constexpr std::string_view kSampleHeader =
    "banner [NET PGM=QUORVALE VER=0.2.1] run [QUORVALE] zones 0 nodes 3 links 2 node_recs 3 "
    "right\nspeed =\ncapacity =\n";

// Names for both tables, as _quorvale's open_fields takes them.
struct Selection {
    std::vector<std::string> node_fields;
    std::vector<std::string> link_fields;
};

class ReaderTest : public testing::TestWithParam<SourceKind> {
  protected:
    // A null selection leaves the options untouched and reads every field. That differs from a
    // selection with two empty lists, which reads none.
    Result<Network> read(const Bytes& bytes, const Selection* selection = nullptr) {
        // Stays alive until read_network has returned; just its source member is moved out.
        SourceOf src(bytes, GetParam());
        ReadOptions options;
        if (selection != nullptr) {
            options.node_fields = selection->node_fields;
            options.link_fields = selection->link_fields;
        }
        return read_network(std::move(src.source), options);
    }
};

INSTANTIATE_TEST_SUITE_P(Sources, ReaderTest, testing::Values(SourceKind::buffer, SourceKind::file),
                         [](const auto& info) { return head_test::source_kind_name(info.param); });

TEST_P(ReaderTest, ReadsEveryColumnFillingLeftOutValuesWithDefaults) {
    auto network = read(sample());
    ASSERT_TRUE(network) << network.error().message();
    // The third node row holds nothing but its number, so its speeds are 0 and its name is empty.
    // The two fields named speed stay separate columns, #0 and #2.
    EXPECT_EQ(describe(*network), std::string(kSampleHeader) +
                                      "N = 1 2 3\n"
                                      "node rows 3\n"
                                      "node #0 speed numeric = 50 0.5 0\n"
                                      "node #1 name string(20) = [ab] [] []\n"
                                      "node #2 speed numeric = 7 0 0\n"
                                      "A = 1 2\n"
                                      "B = 2 3\n"
                                      "link rows 2\n"
                                      "link #0 lanes numeric = 2 0\n"
                                      "link #1 label string(8) = [x] []\n");
}

TEST_P(ReaderTest, SelectedFieldsComeInFileOrderRenumbered) {
    struct Case {
        const char* label;
        Selection selection;
        std::string columns;
    };
    const std::string ids = "N = 1 2 3\nnode rows 3\n";
    const std::string ends = "A = 1 2\nB = 2 3\nlink rows 2\n";
    // Numbers are given out again after the selection: label is link #1 in the full read and #0
    // when chosen alone. Asking for speed gives the first field of that name, with 50 0.5 0, and
    // not the second, with 7 0 0.
    const Case cases[] = {
        {"request order is not kept",
         {{"name", "speed"}, {}},
         ids + "node #0 speed numeric = 50 0.5 0\nnode #1 name string(20) = [ab] [] []\n" + ends},
        {"a repeated name, and a name the schema holds twice, select one field",
         {{"speed", "speed"}, {"label"}},
         ids + "node #0 speed numeric = 50 0.5 0\n" + ends + "link #0 label string(8) = [x] []\n"},
        {"empty lists keep only the structural columns", {{}, {}}, ids + ends},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto network = read(sample(), &c.selection);
        ASSERT_TRUE(network) << network.error().message();
        EXPECT_EQ(describe(*network), std::string(kSampleHeader) + c.columns);
    }
}

TEST_P(ReaderTest, UnknownNamesFailBeforeAnyRowIsRead) {
    struct Case {
        Selection selection;
        std::string_view message;
    };
    // N, A and B are in the file but cannot be selected, as they are structural columns. In the
    // second case both lists hold an unknown name and the node list is reported.
    const Case cases[] = {
        {{{"N"}, {}}, "field \"N\" not found in schema"},
        {{{"speed", "missing"}, {"A"}}, "field \"missing\" not found in schema"},
        {{{}, {"B"}}, "field \"B\" not found in schema"},
        {{{"Speed"}, {}}, "field \"Speed\" not found in schema"},
        {{{"name"}, {"lanes", "nope"}}, "field \"nope\" not found in schema"},
    };
    // A good head, then nine bytes in place of the remaining records. If rows were read before the
    // names were checked, this input would fail with another error than the intact sample does.
    const Bytes damaged = concat({sample_head(), hex("FF FF FF FF 4E 4F 44 00 89")});
    for (const Case& c : cases) {
        for (const Bytes& input : {sample(), damaged}) {
            SCOPED_TRACE(std::string(c.message));
            auto network = read(input, &c.selection);
            ASSERT_FALSE(network);
            EXPECT_EQ(network.error().kind(), ErrorKind::field_not_found);
            // The fault lies in the request, not in a byte of the file, so there is no offset to
            // give.
            EXPECT_EQ(network.error().offset(), std::nullopt);
            EXPECT_EQ(network.error().message(), c.message);
        }
    }
}

TEST_P(ReaderTest, ErrorsAfterTheHeadCarryTheirOffsets) {
    // Promises one node row, so the cases below can supply a bad one or none.
    const Bytes one_node = head("PAR Zones=0 Nodes=0 Links=0 NodeRecs=1\0"sv);
    struct Case {
        const char* label;
        Bytes input;
        ErrorKind kind;
        std::string_view message;
    };
    // The head ends at byte 155. A wrong tag is reported at the position after it, not at its
    // start: LNK in the place of NOD gives 163, eight bytes on, and a second NOD gives 171. The
    // misspelt END record is one byte shorter, so it gives 178 instead of 179, and its absent
    // fourth byte is shown as 0x00. A bad node number and the row count mismatches carry no offset
    // in their messages.
    const Case cases[] = {
        {"empty input", {}, ErrorKind::unexpected_eof, "at byte offset 0: unexpected end of file"},
        {"input ends where NOD would start", head(), ErrorKind::unexpected_eof,
         "at byte offset 155: unexpected end of file"},
        {"two NOD records", concat({head(), kNod, kNod, kLnk, kEnd}),
         ErrorKind::unexpected_record_tag,
         "at byte offset 171: unexpected record tag: expected LNK, got [0x4E, 0x4F, 0x44, 0x00]"},
        {"LNK first", concat({head(), kLnk, kNod, kEnd}), ErrorKind::unexpected_record_tag,
         "at byte offset 163: unexpected record tag: expected NOD, got [0x4C, 0x4E, 0x4B, 0x00]"},
        {"END tag misspelt", concat({head(), kNod, kLnk, framed("EN\0"sv)}),
         ErrorKind::unexpected_record_tag,
         "at byte offset 178: unexpected record tag: expected END, got [0x45, 0x4E, 0x00, 0x00]"},
        {"no END record", concat({head(), kNod, kLnk}), ErrorKind::unexpected_eof,
         "at byte offset 171: unexpected end of file"},
        {"a row running past the NOD record",
         concat({one_node, framed(bytes_of("NOD\0"sv) + hex("05 01")), kLnk, kEnd}),
         ErrorKind::unexpected_eof, "at byte offset 165: unexpected end of file"},
        {"a bad node number", concat({one_node, framed(bytes_of("NOD\0"sv) + hex("01 00"))}),
         ErrorKind::invalid_structural_id,
         "invalid structural ID in \"N\": value 0 must be greater than 0"},
        {"fewer node rows than NodeRecs", concat({one_node, kNod, kLnk, kEnd}),
         ErrorKind::row_count_mismatch, "NOD row count mismatch: expected 1, got 0"},
        {"more link rows than Links",
         concat({head(), kNod, framed(bytes_of("LNK\0"sv) + hex("02 01 02")), kEnd}),
         ErrorKind::row_count_mismatch, "LNK row count mismatch: expected 0, got 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto network = read(c.input);
        ASSERT_FALSE(network);
        EXPECT_EQ(network.error().kind(), c.kind);
        EXPECT_EQ(network.error().message(), c.message);
    }
}

TEST_P(ReaderTest, RowCountsAreLeftToTheFullRead) {
    const Bytes input =
        concat({head("PAR Zones=0 Nodes=0 Links=0 NodeRecs=4\0"sv), kNod, kLnk, kEnd});
    // Moving the source out uses it up, so the full read below builds its own from the same bytes.
    SourceOf src(input, GetParam());
    auto info = read_network_info(std::move(src.source));
    ASSERT_TRUE(info) << info.error().message();
    // The head's promise of 4 rows is returned as it stands, although the NOD record is empty. The
    // full read is what compares the two.
    EXPECT_EQ(info->header.node_recs, 4u);
    auto network = read(input);
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().message(), "NOD row count mismatch: expected 4, got 0");
}

TEST_P(ReaderTest, NothingAfterTheEndTagIsExamined) {
    auto plain = read(sample());
    ASSERT_TRUE(plain) << plain.error().message();
    Bytes longer_end = concat({sample_head(), sample_rows()});
    // kEnd is the last record of the sample, so cutting off its length removes exactly that
    // record. The one put in its place has text after the tag, whereas the other input has stray
    // bytes after the whole record.
    longer_end.resize(longer_end.size() - kEnd.size());
    longer_end = concat({longer_end, framed("END\0anything"sv)});
    for (const Bytes& input : {concat({sample(), bytes_of("\xFF\x01 not a record")}), longer_end}) {
        auto network = read(input);
        ASSERT_TRUE(network) << network.error().message();
        EXPECT_EQ(describe(*network), describe(*plain));
    }
}

// Needs a path and no bytes, so it stands outside the fixture. Opening fails before a byte is
// read, hence an io error without an offset.
TEST(Reader, MissingFileIsIoWithoutOffset) {
    auto network = read_network(ByteSource::file("/nonexistent/dir/network.bin"));
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().kind(), ErrorKind::io);
    EXPECT_EQ(network.error().offset(), std::nullopt);
}

}  // namespace
}  // namespace quorvale
