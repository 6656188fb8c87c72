/*
 * Tests the text records at the head of a network (banner, ID and PAR) and the end record, in both
 * directions. Parsers turn payloads into a banner, a run identifier and finally a header with its
 * counts; builders turn a header back into payloads, which record_bytes frames. prepare_header and
 * make_header apply the same clean-up rules to values given by a caller, and since each pass can
 * remove more, the tests fix what one and two passes leave. Parse errors come back without an
 * offset.
 */
#include <gtest/gtest.h>

#include "core/format/header_records.hpp"
#include "head_test_support.hpp"

namespace quorvale {
namespace {

using head_test::bytes_of;
using head_test::concat;
using head_test::framed;
using namespace std::string_view_literals;

// Frames one payload through a real sink, so the expected bytes in the tests can include the
// length field.
Bytes record_bytes(const Bytes& payload) {
    OutputSink sink = OutputSink::to_bytes(0);
    EXPECT_TRUE(write_record(sink, payload));
    EXPECT_TRUE(sink.finish());
    return sink.take_bytes();
}

// The text is cut at the first NUL, then loses its trailing white space, and must begin with an
// upper-case NET. No separator has to follow, so "NETWORK 7" passes. White space includes U+3000,
// and bytes after the NUL are not checked, which is why "NET\0\xff" gives "NET".
TEST(BannerRecord, AcceptsAndRejectsByTheBannerRule) {
    struct Case {
        std::string_view payload;
        // Empty marks a payload that must be refused.
        std::optional<std::string_view> banner;  // nothing: invalid_banner
    };
    const Case cases[] = {
        {"NET", "NET"},
        {"NETWORK 7", "NETWORK 7"},
        {"NET PGM=QUORVALE VER=0.2.1\n\0"sv, "NET PGM=QUORVALE VER=0.2.1"},
        {"NET a\0b"sv, "NET a"},
        {"NET x \t\u3000", "NET x"},
        {"NET x \0 "sv, "NET x"},
        {"NET\0\xff"sv, "NET"},
        {" NET", std::nullopt},
        {"net", std::nullopt},
        {"NE", std::nullopt},
        {"", std::nullopt},
        {"END\0"sv, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        auto banner = parse_banner_record(bytes_of(c.payload));
        if (c.banner) {
            ASSERT_TRUE(banner) << banner.error().message();
            EXPECT_EQ(*banner, *c.banner);
        } else {
            ASSERT_FALSE(banner);
            EXPECT_EQ(banner.error().kind(), ErrorKind::invalid_banner);
            EXPECT_EQ(banner.error().message(), "invalid or missing banner record");
        }
    }
}

TEST(TextRecords, InvalidUtf8BeforeTheFirstNulFails) {
    // 0xC3 opens a two-byte sequence, but 0x28 does not continue it. The bad bytes stand before
    // the NUL and so belong to the text. The payload does start with NET, and the failure is
    // reported as invalid text rather than as an invalid banner.
    const Bytes bad = {'N', 'E', 'T', 0xC3, 0x28, 0};
    auto banner = parse_banner_record(bad);
    ASSERT_FALSE(banner);
    EXPECT_EQ(banner.error().kind(), ErrorKind::invalid_text_record);
    EXPECT_EQ(banner.error().message(), "invalid NET record: payload is not valid UTF-8");
    EXPECT_FALSE(banner.error().offset().has_value());

    auto id = parse_id_record(Bytes{'I', 'D', '=', 0xFF});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "invalid ID record: payload is not valid UTF-8");

    auto par = parse_par_record(Bytes{'P', 'A', 'R', ' ', 0x80}, "NET", "");
    ASSERT_FALSE(par);
    EXPECT_EQ(par.error().message(), "invalid PAR record: payload is not valid UTF-8");
}

// White space is trimmed first and the NUL removed afterwards. In "NET x \0" the NUL shields the
// space during the first pass, so the space only goes in the second. parse_banner_record cuts at
// the NUL first and gets "NET x" at once.
TEST(BannerRule, EachRemovalRunsOnce) {
    auto once = apply_banner_rule(std::string("NET x \0"sv));
    ASSERT_TRUE(once);
    EXPECT_EQ(*once, "NET x ");
    auto twice = apply_banner_rule(*once);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, "NET x");
}

// The prefix is optional and only one is removed, so "ID=ID=run7" keeps its second. Spaces belong
// to the identifier, unlike in the banner.
TEST(IdRecord, StripsOnePrefixAndKeepsWhiteSpace) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"run7\0"sv, "run7"},      {"", ""}, {"ID=ID=run7", "ID=run7"}, {"ID= run7 ", " run7 "},
        {"ID=abc\0\xff"sv, "abc"},
    };
    for (const auto& [payload, run_id] : cases) {
        SCOPED_TRACE(payload);
        auto parsed = parse_id_record(bytes_of(payload));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, run_id);
    }
    // The header applies the run identifier rule once more.
    auto header = make_header("NET", "ID=run7", 0, 0, 0, 0, false);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->run_id, "run7");
}

// Tokens are split at white space, U+3000 included, and unknown ones such as "Extra=5" or "junk"
// are skipped. When a key repeats, the last value wins: Zones=1 Zones=9 gives 9. Counts may carry
// a plus sign and reach 4294967295. Only the value 1 turns LeftDrive on, so "true" and "yes" leave
// it off, and text after a NUL is ignored.
TEST(ParRecord, ReadsCountsAndDrivingSide) {
    struct Case {
        std::string_view text;
        std::uint32_t zones, nodes, links, node_recs;
        bool left_drive;
    };
    const Case cases[] = {
        {"PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 Extra=5 junk", 1, 2, 3, 4, false},
        {"PAR Zones=+7 Nodes=0 Links=0 NodeRecs=4294967295", 7, 0, 0, 4294967295u, false},
        {"PAR \tZones=1\tNodes=2\nLinks=3\u3000NodeRecs=4 LeftDrive=1", 1, 2, 3, 4, true},
        {"PAR Zones=1 Zones=9 Nodes=2 Links=3 NodeRecs=4", 9, 2, 3, 4, false},
        {"PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive=true", 1, 2, 3, 4, false},
        {"PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive=yes", 1, 2, 3, 4, false},
        {"PAR LeftDrive=1 Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive=0", 1, 2, 3, 4, false},
        {"PAR LeftDrive Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive=1", 1, 2, 3, 4, true},
        {"PAR Zones=1 Nodes=2 Links=3 NodeRecs=4\0Zones=x"sv, 1, 2, 3, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto header = parse_par_record(bytes_of(c.text), "NET", "run");
        ASSERT_TRUE(header) << header.error().message();
        EXPECT_EQ(header->zones, c.zones);
        EXPECT_EQ(header->nodes, c.nodes);
        EXPECT_EQ(header->links, c.links);
        EXPECT_EQ(header->node_recs, c.node_recs);
        EXPECT_EQ(header->left_drive, c.left_drive);
        EXPECT_EQ(header->banner, "NET");
        EXPECT_EQ(header->run_id, "run");
    }
}

// The prefix is "PAR" with a plain space, so a tab after it does not count. Values are checked
// while the tokens are read; only afterwards are missing keys looked for, in the order Zones,
// Nodes, Links, NodeRecs. A text lacking both Zones and Links therefore reports Zones. A token is
// split at its first '=', which makes "2=3" the value of Nodes, and only ASCII digits are
// accepted.
TEST(ParRecord, FailsWithTheFirstProblem) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"PAR", "missing PAR prefix"},
        {"PAR\tZones=1 Nodes=2 Links=3 NodeRecs=4", "missing PAR prefix"},
        {"par Zones=1 Nodes=2 Links=3 NodeRecs=4", "missing PAR prefix"},
        {"PAR Zones=-1 Nodes=2 Links=3 NodeRecs=4", "invalid Zones value: -1"},
        {"PAR Zones=4294967296 Nodes=2 Links=3 NodeRecs=4", "invalid Zones value: 4294967296"},
        {"PAR Zones=1.0 Nodes=2 Links=3 NodeRecs=4", "invalid Zones value: 1.0"},
        {"PAR Zones= Nodes=2 Links=3 NodeRecs=4", "invalid Zones value: "},
        {"PAR Zones=+ Nodes=2 Links=3 NodeRecs=4", "invalid Zones value: +"},
        {"PAR Zones=1 Nodes=2=3 Links=3 NodeRecs=4", "invalid Nodes value: 2=3"},
        {"PAR Zones=1 Nodes=2 Links=x NodeRecs=4", "invalid Links value: x"},
        {"PAR Zones=1 Nodes=2 Links=3 NodeRecs=٣", "invalid NodeRecs value: ٣"},
        // A bad value fails at once, although a later token would repair it.
        {"PAR Zones=1 Nodes=2 Links=3 NodeRecs=x NodeRecs=4", "invalid NodeRecs value: x"},
        {"PAR Zones = 1 Nodes=2 Links=3 NodeRecs=4", "missing Zones"},
        {"PAR zones=1 Nodes=2 Links=3 NodeRecs=4", "missing Zones"},
        {"PAR Nodes=2 NodeRecs=4", "missing Zones"},
        {"PAR Zones=1 Links=3 NodeRecs=4", "missing Nodes"},
        {"PAR Zones=1 Nodes=2 NodeRecs=4", "missing Links"},
        {"PAR Zones=1 Nodes=2 Links=3", "missing NodeRecs"},
    };
    for (const auto& [text, detail] : cases) {
        SCOPED_TRACE(text);
        auto header = parse_par_record(bytes_of(text), "NET", "");
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error().kind(), ErrorKind::invalid_par);
        EXPECT_EQ(header.error().text(), detail);
        EXPECT_FALSE(header.error().offset().has_value());
    }
    auto header = parse_par_record(bytes_of("PAR Zones=1"), "NET", "");
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(), "invalid parameter record (PAR): missing Nodes");
}

// An absent banner or run identifier is replaced by its default, while a given one is cleaned and
// checked but never replaced.
TEST(PrepareHeader, AppliesDefaultsAndRules) {
    auto defaults = prepare_header(std::nullopt, std::nullopt, 5, true);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->banner, "NET PGM=QUORVALE VER=0.2.1");
    EXPECT_EQ(defaults->run_id, "QUORVALE");
    EXPECT_EQ(defaults->zones, 5u);
    EXPECT_TRUE(defaults->left_drive);

    auto given = prepare_header(std::string("NET x \0"sv), std::string("ID=run\0\0"sv), 0, false);
    ASSERT_TRUE(given);
    // One pass leaves the space that stood before the NUL, as in the banner rule test.
    EXPECT_EQ(given->banner, "NET x ");
    EXPECT_EQ(given->run_id, "run");
    // Assembly passes the prepared values through make_header, which applies the rules again.
    auto header = make_header(given->banner, given->run_id, 0, 0, 0, 0, false);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->banner, "NET x");

    for (const char* bad : {"", "net", " NET", "XNET"}) {
        auto refused = prepare_header(std::string(bad), std::nullopt, 0, false);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_banner);
        EXPECT_FALSE(refused.error().offset().has_value());
    }
    EXPECT_FALSE(make_header("NE", "", 0, 0, 0, 0, false));
}

TEST(HeaderPayloads, DefaultHeaderWritesTheKnownBytes) {
    auto prepared = prepare_header(std::nullopt, std::nullopt, 0, false);
    ASSERT_TRUE(prepared);
    // The three 99s are decoys: they must not appear in the PAR text below.
    auto header = make_header(prepared->banner, prepared->run_id, 0, 99, 99, 99, false);
    ASSERT_TRUE(header);

    // The banner has 26 characters, and with newline, NUL and four length bytes that makes 32, or
    // 0x20. In the same way ID comes to 11 + 1 + 4 = 16, and PAR to 38 + 1 + 4 = 43, or 0x2B.
    EXPECT_EQ(record_bytes(build_banner_payload(*header)),
              concat({{0x20, 0, 0, 0}, bytes_of("NET PGM=QUORVALE VER=0.2.1"), {0x0A, 0x00}}));
    EXPECT_EQ(record_bytes(build_id_payload(*header)),
              concat({{0x10, 0, 0, 0}, bytes_of("ID=QUORVALE"), {0x00}}));
    // The counts come from the rows, never from the header's own fields.
    EXPECT_EQ(record_bytes(build_par_payload(*header, 3, 2, 3)),
              concat({{0x2B, 0, 0, 0}, bytes_of("PAR Zones=0 Nodes=3 Links=2 NodeRecs=3"), {0}}));
    EXPECT_EQ(build_par_payload(*header, 0, 0, 0),
              bytes_of("PAR Zones=0 Nodes=0 Links=0 NodeRecs=0\0"sv));
    EXPECT_EQ(record_bytes(build_end_payload()), (Bytes{0x08, 0, 0, 0, 'E', 'N', 'D', 0}));

    // LeftDrive is written only when it is set. The text " LeftDrive=1" adds 12 bytes, taking the
    // framed record with Zones=0 from 43 to 55.
    header->left_drive = true;
    header->zones = 4294967295u;
    const Bytes par = build_par_payload(*header, 3, 2, 3);
    EXPECT_EQ(par, bytes_of("PAR Zones=4294967295 Nodes=3 Links=2 NodeRecs=3 LeftDrive=1\0"sv));
    header->zones = 0;
    EXPECT_EQ(record_bytes(build_par_payload(*header, 3, 2, 3)).size(), 55u);
}

// Sends a header through the builders and back through the parsers in file order, since
// parse_par_record needs the banner and run identifier already read. The counts 40, 30 and 20
// differ from each other and from the header's zeros, so a swapped or wrongly sourced count would
// show.
TEST(HeaderPayloads, ReadBackAsWritten) {
    auto header = make_header("NET banner", "run 7", 12, 0, 0, 0, true);
    ASSERT_TRUE(header);
    auto banner = parse_banner_record(build_banner_payload(*header));
    auto run_id = parse_id_record(build_id_payload(*header));
    ASSERT_TRUE(banner);
    ASSERT_TRUE(run_id);
    auto back = parse_par_record(build_par_payload(*header, 40, 30, 20), *banner, *run_id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->banner, "NET banner");
    EXPECT_EQ(back->run_id, "run 7");
    EXPECT_EQ(back->zones, 12u);
    EXPECT_EQ(back->nodes, 40u);
    EXPECT_EQ(back->links, 30u);
    EXPECT_EQ(back->node_recs, 20u);
    EXPECT_TRUE(back->left_drive);
}

}  // namespace
}  // namespace quorvale
