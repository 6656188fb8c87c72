/*
 * Pins the output of the core text helpers to literal strings: number formatting, hex bytes, UTF-8
 * decoding and validation, white-space trimming and unsigned parsing. The append functions write
 * into a string the caller owns, which the tests then compare as a whole, so one differing
 * character fails. No state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/format/text.hpp"

namespace quorvale {
namespace {

// The formatter appends, so starting from an empty string leaves just this one number in the
// result.
std::string shortest(double v) {
    std::string s;
    append_shortest_double(s, v);
    return s;
}

// The literal 2^53 + 1 has no binary64 value and rounds to its even neighbour, hence the expected
// 9007199254740992.
TEST(Text, ShortestDoubleHasNoExponent) {
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {1.5, "1.5"},
        {2147483648.0, "2147483648"},
        {-7.0, "-7"},
        {0.0, "0"},
        {-0.0, "-0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {123.456, "123.456"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        // Integral values above 2^53: the shortest digits, then zeros, never the exact expansion.
        {1e23, "1" + std::string(23, '0')},
        {1e300, "1" + std::string(300, '0')},
        {2611670481585896582877593522703506704137500822010076478927502808663772364800.0,
         "26116704815858966" + std::string(59, '0')},
        {-5.238663480799849e140, "-5238663480799849" + std::string(125, '0')},
        {123456789012345678.0, "123456789012345680"},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
        {9007199254740993.0, "9007199254740992"},
        // Small values keep their leading zeros.
        {1e-300, "0." + std::string(299, '0') + "1"},
        {-2.5e-5, "-0.000025"},
        {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        const std::string text = shortest(c.value);
        EXPECT_EQ(text, c.text);
        // NaN compares unequal even to itself, so the round trip covers finite values only. Since
        // == treats -0.0 and 0.0 as equal, the sign of zero is guarded by the text comparison
        // alone.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
        }
    }
}

TEST(Text, HexBytes) {
    std::string s;
    append_hex_byte(s, 10);
    append_hex_byte(s, 78);
    append_hex_byte(s, 255);
    EXPECT_EQ(s, "0x0A0x4E0xFF");
}

TEST(Text, Utf8LossyReplacesMaximalSubparts) {
    auto lossy = [](std::string_view bytes) { return decode_utf8_lossy(as_bytes(bytes)); };
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(lossy("abc"), "abc");
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one.
    EXPECT_EQ(lossy("a\xFF"
                    "b"),
              "a" + fffd + "b");
    // A truncated three-byte sequence is one maximal subpart.
    EXPECT_EQ(lossy("\xE2\x82"), fffd);
    EXPECT_EQ(lossy("\xE2\x82"
                    "a"),
              fffd + "a");
    // Surrogates and overlongs: each byte on its own.
    EXPECT_EQ(lossy("\xED\xA0\x80"), fffd + fffd + fffd);
    // C0 can never start a sequence and AF is a stray continuation byte, so each is replaced
    // separately.
    EXPECT_EQ(lossy("\xC0\xAF"), fffd + fffd);
    EXPECT_EQ(lossy("\xF0\x9F\x98"), fffd);
    // These four bytes would encode U+110000, one past the last code point.
    EXPECT_FALSE(is_valid_utf8(std::string_view("\xF4\x90\x80\x80")));
    EXPECT_TRUE(is_valid_utf8(std::string_view("plain ascii text longer than eight")));
}

TEST(Text, WhiteSpaceTrimming) {
    EXPECT_EQ(trim_white_space_end("NET x \t\n"), "NET x");
    EXPECT_EQ(trim_white_space_end("x\xE3\x80\x80"), "x");              // U+3000
    EXPECT_EQ(trim_white_space_end("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+200B is not
    // The explicit length keeps the NUL in the view. NUL is not white space, so the blank before
    // it stays too.
    EXPECT_EQ(trim_white_space_end(std::string_view("x \0", 3)), std::string_view("x \0", 3));
    EXPECT_EQ(trim_white_space(" \xC2\x85 3 \xC2\xA0"), "3");
}

TEST(Text, UnsignedDecimal) {
    // The limit is inclusive and applies to the value, not to the number of digits.
    const std::uint64_t u32 = 4294967295u;
    EXPECT_EQ(parse_unsigned_decimal("+7", u32), 7u);
    EXPECT_EQ(parse_unsigned_decimal("4294967295", u32), u32);
    EXPECT_EQ(parse_unsigned_decimal("0004294967295", u32), u32);
    for (std::string_view bad : {"", "+", "-", "-1", "4294967296", "1.0", "++1", " 1", "1 "}) {
        EXPECT_EQ(parse_unsigned_decimal(bad, u32), std::nullopt) << bad;
    }
    EXPECT_EQ(parse_unsigned_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
    // 2^64 would wrap to 0 in 64 bits, so the overflow has to be noticed even with the largest
    // possible limit.
    EXPECT_EQ(parse_unsigned_decimal("18446744073709551616", UINT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace quorvale
