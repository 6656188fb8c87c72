/*
 * Checks a run-length coder and the SPD/CAP table format built on it, both against fixed bytes and
 * by reading back what was written. Each run opens with a little-endian 16-bit header whose top
 * bit marks a constant run and whose other 15 bits are the count, and the runs of one stream must
 * add up to 891 values. A table payload is a tag, a sub-record length, three header bytes and two
 * such streams: the low bytes of the entries, then their high bytes. A flag selects speeds, stored
 * in tenths, or the other kind, stored as whole numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/format/spdcap.hpp"
#include "head_test_support.hpp"

namespace quorvale {
namespace {

using head_test::concat;
using Stream = std::array<std::uint8_t, kTableSize>;

Stream zeros() {
    return Stream{};
}

TEST(Rle, EncoderFollowsItsRunRules) {
    struct Case {
        const char* label;
        Stream input;
        Bytes expected;
    };
    // A pair stays in a literal: header 0x0003 covers 5, 5, 6, and 0x8378 is a constant run for
    // the 888 zeros left.
    Stream five_five_six = zeros();
    five_five_six[0] = 5;
    five_five_six[1] = 5;
    five_five_six[2] = 6;
    Stream last_two = zeros();
    last_two[889] = 1;
    last_two[890] = 2;
    Stream last_one = zeros();
    last_one[890] = 3;
    // After 888 zeros come 3, 3 and one last 0. All three share the closing literal, since a
    // single zero gets no run of its own.
    Stream pair_near_end = zeros();
    pair_near_end[888] = 3;
    pair_near_end[889] = 3;
    Stream alternating;
    // Neighbours always differ, so the table becomes one literal: 0x037B is 891 with the top bit
    // clear, followed by the values as they are.
    for (std::size_t i = 0; i < kTableSize; ++i) alternating[i] = static_cast<std::uint8_t>(i % 2);
    Bytes alternating_stream = {0x7B, 0x03};
    alternating_stream.insert(alternating_stream.end(), alternating.begin(), alternating.end());

    const Case cases[] = {
        {"zeros", zeros(), {0x7B, 0x83, 0x00}},
        {"5 5 6", five_five_six, {0x03, 0x00, 0x05, 0x05, 0x06, 0x78, 0x83, 0x00}},
        {"1 2 at the end", last_two, {0x79, 0x83, 0x00, 0x02, 0x00, 0x01, 0x02}},
        {"3 at the end", last_one, {0x7A, 0x83, 0x00, 0x01, 0x00, 0x03}},
        {"3 3 near the end", pair_near_end, {0x78, 0x83, 0x00, 0x03, 0x00, 0x03, 0x03, 0x00}},
        {"no three equal", alternating, alternating_stream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes stream = encode_rle(c.input);
        EXPECT_EQ(stream, c.expected);
        // Every stream decodes back to its input and is consumed whole.
        Bytes slice = concat({{0x20, 0x80, 0xC0}, stream, {0xEE}});
        // Decoding starts at 3, behind bytes that belong to no run, and a stray 0xEE follows the
        // stream. So consumed must count from the start position, and the decoder must stop once
        // it has 891 values.
        auto decoded = decode_rle(slice, 3);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->bytes, c.input);
        EXPECT_EQ(decoded->consumed, stream.size());
    }
}

TEST(Rle, DecoderAcceptsAnySplitIntoRuns) {
    // A literal of 2, an empty constant run, an empty literal, a constant run doing a literal's
    // job, then the rest.
    const Bytes stream = {0x02, 0x00, 9,    8, 0x00, 0x80, 0x55, 0x00,
                          0x00, 0x01, 0x80, 7, 0x78, 0x83, 0x00};
    auto decoded = decode_rle(stream, 0);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->consumed, stream.size());
    Stream expected = zeros();
    expected[0] = 9;
    expected[1] = 8;
    expected[2] = 7;
    EXPECT_EQ(decoded->bytes, expected);
}

TEST(Rle, DecoderErrors) {
    // The cases fix which check answers first. 0x8370 yields 880 values, so another header is
    // wanted at offset 3. After 890 values, a literal of 2 with one byte left is reported as
    // truncated; only with both bytes present is the total of 892 reported.
    const std::pair<Bytes, std::string_view> cases[] = {
        {{}, "truncated RLE header at offset 0: need 2 bytes, have 0"},
        {{0x7B}, "truncated RLE header at offset 0: need 2 bytes, have 1"},
        {{0x70, 0x83, 0x00}, "truncated RLE header at offset 3: need 2 bytes, have 0"},
        {{0x7C, 0x83, 0x00}, "RLE produced 892 values, expected 891"},
        {{0x7A, 0x83, 0x00, 0x02, 0x00, 1},
         "truncated literal run at offset 5: need 2 bytes, have 1"},
        {{0x7A, 0x83, 0x00, 0x02, 0x00, 1, 2}, "RLE produced 892 values, expected 891"},
        {{0x7B, 0x83}, "truncated constant run: missing value byte"},
        {{0xFF, 0xFF, 0x00}, "RLE produced 32767 values, expected 891"},
    };
    for (const auto& [stream, detail] : cases) {
        SCOPED_TRACE(detail);
        auto decoded = decode_rle(stream, 0);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind(), ErrorKind::invalid_rle);
        // text() is the bare detail; the message() of the same failure in a table adds the prefix
        // "invalid RLE stream: ".
        EXPECT_EQ(decoded.error().text(), detail);
    }
}

TEST(SpdCap, ZeroTablePayload) {
    const LookupTable table{};
    // The length 0x0B is 11: its own two bytes, three header bytes and two streams of three bytes.
    const Bytes expected = {0x43, 0x41, 0x50, 0x00, 0x0B, 0x00, 0x20, 0x80,
                            0xC0, 0x7B, 0x83, 0x00, 0x7B, 0x83, 0x00};
    EXPECT_EQ(encode_spdcap(table, false), expected);
    Bytes speeds = expected;
    // Zero is stored alike in tenths and in whole numbers, so the two payloads differ in the tag
    // alone.
    std::copy(kSpdTag.begin(), kSpdTag.end(), speeds.begin());
    EXPECT_EQ(encode_spdcap(table, true), speeds);
}

TEST(SpdCap, SpeedFiftyStoresFiveHundred) {
    LookupTable table;
    table.fill(50.0);
    // 50.0 is stored as 500, which is 0x01F4: the first stream repeats the low byte 0xF4 and the
    // second the high byte 0x01.
    EXPECT_EQ(encode_spdcap(table, true), (Bytes{'S', 'P', 'D', 0, 0x0B, 0x00, 0x20, 0x80, 0xC0,
                                                 0x7B, 0x83, 0xF4, 0x7B, 0x83, 0x01}));
    auto back = decode_spdcap(encode_spdcap(table, true), true);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, table);
}

TEST(SpdCap, ValuesAreRoundedAndClampedOnWriting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        bool speeds;
        double written;
        double read;
    };
    // Speeds are scaled by ten before rounding: 0.05 becomes 0.5, then 1, and reads back as 0.1,
    // while 0.04 becomes 0.4 and is lost. Halves round up, NaN and negative values become 0, and
    // the stored limit 65535 means 6553.5 for speeds.
    const Case cases[] = {
        {true, 12.34, 12.3}, {true, 0.05, 0.1},     {true, 0.04, 0.0},     {true, 7000, 6553.5},
        {true, -3, 0},       {true, nan, 0},        {true, inf, 6553.5},   {true, 6553.5, 6553.5},
        {false, 2.5, 3},     {false, -2.5, 0},      {false, 70000, 65535}, {false, 1.49, 1},
        {false, -inf, 0},    {false, 65535, 65535}, {false, 256, 256},
    };
    // Each case gets an entry of its own, spread out so that no runs join them.
    for (bool speeds : {true, false}) {
        LookupTable written{};
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // The highest index used is 14 * 60 = 840, within the 891 entries; the cases of the
            // other kind leave their entry at 0.
            if (cases[i].speeds == speeds) written[i * 60] = cases[i].written;
        }
        auto back = decode_spdcap(encode_spdcap(written, speeds), speeds);
        ASSERT_TRUE(back);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].speeds != speeds) continue;
            EXPECT_EQ((*back)[i * 60], cases[i].read) << "written " << cases[i].written;
        }
    }
}

TEST(SpdCap, DecoderIgnoresSubRecordLengthAndTrailingBytes) {
    LookupTable table{};
    table[0] = 7;
    table[890] = 65535;
    Bytes payload = encode_spdcap(table, false);
    // The length now claims 0x7FFF bytes, far more than there are. The table must still come out
    // whole, because the streams end by their count of values.
    payload[4] = 0xFF;
    payload[5] = 0x7F;
    payload.insert(payload.end(), {1, 2, 3});
    auto back = decode_spdcap(payload, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, table);
}

TEST(SpdCap, DecoderErrors) {
    const Bytes header = {'C', 'A', 'P', 0, 0x0B, 0x00, 0x20, 0x80, 0xC0};
    struct Case {
        Bytes payload;
        ErrorKind kind;
        std::string_view message;
    };
    // Offsets in the RLE details count from the three header bytes, not from the tag: the second
    // stream starts at 3 + 3 = 6, and its literal data at 8.
    const Case cases[] = {
        {{}, ErrorKind::invalid_spdcap, "invalid SPD/CAP table: payload too short for tag"},
        {{'C', 'A', 'P'},
         ErrorKind::invalid_spdcap,
         "invalid SPD/CAP table: payload too short for tag"},
        {{'C', 'A', 'P', 0, 1},
         ErrorKind::invalid_spdcap,
         "invalid SPD/CAP table: payload too short for sub-record length"},
        {{'C', 'A', 'P', 0, 1, 0},
         ErrorKind::invalid_spdcap,
         "invalid SPD/CAP table: payload too short for header"},
        {{'C', 'A', 'P', 0, 1, 0, 0x20, 0x80},
         ErrorKind::invalid_spdcap,
         "invalid SPD/CAP table: payload too short for header"},
        {{'C', 'A', 'P', 0, 1, 0, 0x20, 0x80, 0xC1, 0x7B, 0x83, 0, 0x7B, 0x83, 0},
         ErrorKind::invalid_spdcap,
         "invalid SPD/CAP table: invalid header bytes: [0x20, 0x80, 0xC1], expected [0x20, 0x80, "
         "0xC0]"},
        {header, ErrorKind::invalid_rle,
         "invalid RLE stream: truncated RLE header at offset 3: need 2 bytes, have 0"},
        {concat({header, {0x7B, 0x83, 0x00, 0x7B}}), ErrorKind::invalid_rle,
         "invalid RLE stream: truncated RLE header at offset 6: need 2 bytes, have 1"},
        {concat({header, {0x7B, 0x83, 0x00, 0x05, 0x00, 1}}), ErrorKind::invalid_rle,
         "invalid RLE stream: truncated literal run at offset 8: need 5 bytes, have 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto table = decode_spdcap(c.payload, false);
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().kind(), c.kind);
        EXPECT_EQ(table.error().message(), c.message);
        // The position appears in the text only; the error's own offset stays unset.
        EXPECT_FALSE(table.error().offset().has_value());
    }
}

}  // namespace
}  // namespace quorvale
