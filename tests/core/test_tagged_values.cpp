/*
 * Checks the encoding of numbers and texts as a tag byte followed by a tail whose length the tag
 * decides, or for long texts a length byte. Fixed tables pin single encodings in both directions,
 * and then random values are compared with two plain reimplementations, reference_value for
 * decoding and reference_encoding for encoding. Numbers are mostly compared by their bits, because
 * ordinary comparison would miss the sign of zero and reject equal NaNs. The remaining tests cover
 * texts, skipping over values, and structural IDs, which are numbers with extra conditions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string_view>

#include "core/format/tagged_values.hpp"
#include "hex_bytes.hpp"

namespace quorvale {
namespace {

using testing_bytes::hex;
using testing_bytes::to_hex;
using testing_bytes::operator+;

// Encoding appends to a buffer; starting from an empty one puts the tag at index 0, where
// check_round_trip looks for it.
Bytes encode(double value) {
    Bytes out;
    encode_numeric_value(out, value);
    return out;
}

// Lays the eight bytes out lowest first by shifting, so the result doesn't depend on the byte
// order of the machine.
Bytes double_bytes(double value) {
    Bytes out(8);
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
}

// Lets a test tell -0 from +0 and compare NaNs, which are unequal to themselves as doubles.
std::uint64_t bits_of(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

// The bytes are the exact output for the value, so one table serves both the encoding and the
// decoding test.
struct EncodingCase {
    double value;
    const char* bytes;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The first form that fits is used: integers below 2^27, decimals, single precision, then a
// shortened double. For example, 1000 is 0x3E8: its upper bits 3 go into the tag, 0x48 + 3 = 0x4B,
// and 0xE8 follows. 134217728 is 2^27, too large for the integer form, so it is stored as
// 1342177280 tenths. 2147483647 is too large for tenths and not exact in single precision, so it
// becomes a double without its two zero low bytes.
const EncodingCase kEncodings[] = {
    {0.0, "00"},
    {-0.0, "00"},
    {71, "47"},
    {72, "48 48"},
    {1000, "4B E8"},
    {2048, "50 00 08"},
    {100000, "51 A0 86"},
    {524288, "58 00 00 08"},
    {134217727, "5F FF FF FF"},
    {134217728, "93 00 00 00 50"},
    {2147483647, "86 C0 FF FF FF DF 41"},
    {-1, "61"},
    {-7, "67"},
    {-8, "68 08"},
    {-300, "69 2C"},
    {-2048, "70 00 08"},
    {-134217727, "7F FF FF FF"},
    {-134217728, "A4 00 00 00 CD"},
    {0.5, "90 05"},
    {0.1, "90 01"},
    {0.05, "94 05"},
    {4.25, "95 A9 01"},
    {12.34, "95 D2 04"},
    {123.456, "9A 40 E2 01"},
    {1234.5678, "9E 4E 61 BC"},
    {429496729.5, "93 FF FF FF FF"},
    {-1.5, "A4 00 00 C0 BF"},
    {kNaN, "82 F8 7F"},
    {kInf, "82 F0 7F"},
    {-kInf, "82 F0 FF"},
    {1e-11, "90 00"},
};

TEST(EncodeNumeric, WritesEachFormByteForByte) {
    for (const EncodingCase& c : kEncodings) {
        EXPECT_EQ(to_hex(encode(c.value)), to_hex(hex(c.bytes))) << "value " << c.value;
    }
    // Even ten-thousandths give 31415.9, not a whole count, and single precision isn't exact, so
    // all eight bytes are written after 0x88.
    Bytes pi = hex("88") + double_bytes(3.14159);
    EXPECT_EQ(to_hex(encode(3.14159)), to_hex(pi));
}

TEST(EncodeNumeric, EachEncodingReadsBackAsItsValue) {
    for (const EncodingCase& c : kEncodings) {
        const Bytes bytes = hex(c.bytes);
        auto decoded = decode_numeric_value(bytes, 0, nullptr);
        ASSERT_TRUE(decoded.has_value()) << c.bytes;
        EXPECT_EQ(decoded->next, bytes.size());
        double expected = c.value;
        if (c.value == 0.0 || c.value == 1e-11) expected = 0.0;  // -0 and 1e-11 read back as +0
        EXPECT_EQ(bits_of(decoded->value), bits_of(expected)) << c.bytes;
    }
}

// The low byte 0x23 is not zero, so nothing can be dropped and the full form is needed. Both
// directions must move the bits unchanged, without turning this NaN into another one.
TEST(EncodeNumeric, KeepsNaNPayloads) {
    const double payload_nan = std::bit_cast<double>(0xFFF4000000000123ULL);
    const Bytes bytes = encode(payload_nan);
    EXPECT_EQ(to_hex(bytes), "88 23 01 00 00 00 00 F4 FF");
    EXPECT_EQ(bits_of(decode_numeric_value(bytes, 0, nullptr)->value), 0xFFF4000000000123ULL);
}

// Kept apart from EncodingCase because many of these bytes are valid to read but are not what the
// encoder writes, such as "48 00" for 0 or "78 01 00 00" for -1.
struct DecodeCase {
    const char* bytes;
    double value;
};

TEST(DecodeNumeric, EveryTagRange) {
    // In the integer forms the low three bits of the tag are the top bits of the number: "57 FF
    // FF" is 7 * 65536 + 65535 = 524287. The short doubles hold the high bytes, so "81 40" is 0x40
    // followed by seven zero bytes, which is 2.0.
    const DecodeCase cases[] = {
        {"00", 0},
        {"47", 71},
        {"48 00", 0},
        {"4F FF", 2047},
        {"50 34 12", 0x1234},
        {"57 FF FF", 524287},
        {"58 01 02 03", 0x030201},
        {"5F FF FF FF", 134217727},
        {"61", -1},
        {"67", -7},
        {"68 05", -5},
        {"6F FF", -2047},
        {"70 34 12", -0x1234},
        {"77 FF FF", -524287},
        {"78 01 00 00", -1},
        {"7F FF FF FF", -134217727},
        {"80", 0},
        {"81 40", 2.0},
        {"82 F0 3F", 1.0},
        {"87 01 02 03 04 05 06 40", std::bit_cast<double>(0x4006050403020100ULL)},
        {"88 01 02 03 04 05 06 07 40", std::bit_cast<double>(0x4007060504030201ULL)},
        {"90 05", 0.5},
        {"91 E8 03", 100.0},
        {"93 FF FF FF FF", 429496729.5},
        {"94 05", 0.05},
        {"98 7B", 0.123},
        {"9C 01", 0.0001},
        {"9F 01 00 00 01", 16777217.0 / 10000.0},
        {"A4 00 00 C0 3F", 1.5},
    };
    for (const DecodeCase& c : cases) {
        const Bytes bytes = hex(c.bytes);
        // Alone at the end of the slice, and followed by more bytes that must not leak in.
        for (const Bytes& slice : {bytes, bytes + Bytes(8, 0xEE)}) {
            auto decoded = decode_numeric_value(slice, 0, nullptr);
            ASSERT_TRUE(decoded.has_value()) << c.bytes;
            EXPECT_EQ(bits_of(decoded->value), bits_of(c.value)) << c.bytes;
            EXPECT_EQ(decoded->next, bytes.size()) << c.bytes;
        }
    }
    // 0x60 is negative zero, 0x80 positive zero.
    EXPECT_EQ(bits_of(decode_numeric_value(hex("60"), 0, nullptr)->value), bits_of(-0.0));
    // Only a comparison of bits separates this from the case above, since -0.0 == 0.0.
    EXPECT_EQ(bits_of(decode_numeric_value(hex("80"), 0, nullptr)->value), bits_of(0.0));
}

// Reading starts at the 0x48 in position 2, whose one byte of tail is 0x10, or 16. The returned
// next is a position in the whole slice, 2 + 2 = 4, not the length of the value.
TEST(DecodeNumeric, ReadsFromThePositionGiven) {
    const Bytes bytes = hex("C1 61 48 10 05");
    auto decoded = decode_numeric_value(bytes, 2, nullptr);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->value, 16);
    EXPECT_EQ(decoded->next, 4u);
}

// For every tag: a numeric value is decoded and skipped over exactly its length, and a slice
// one byte short of it is an unexpected end.
TEST(DecodeNumeric, LengthsAndCutOffValuesForEveryTag) {
    // Tags from 0xC0 up are texts, so the loop stops before them.
    for (int t = 0; t < 0xC0; ++t) {
        // The table gives the number of bytes after the tag, and a negative entry marks a tag that
        // no numeric form uses.
        const int tail = tagged_detail::kNumericTail[static_cast<std::size_t>(t)];
        // An invalid tag still gets a slice of one byte, so that its negative entry is not taken
        // as a size.
        Bytes whole(1 + static_cast<std::size_t>(std::max(tail, 0)), 0x01);
        whole[0] = static_cast<std::uint8_t>(t);
        auto decoded = decode_numeric_value(whole, 0, nullptr);
        auto skipped = skip_value(whole, 0);
        if (tail < 0) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().kind(), ErrorKind::invalid_tag) << t;
            // Skipping must refuse the same tags as decoding, or a skipped field could hide damage
            // that a decoded one reports.
            EXPECT_EQ(skipped.error().kind(), ErrorKind::invalid_tag) << t;
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << t;
        EXPECT_EQ(decoded->next, whole.size());
        EXPECT_EQ(*skipped, whole.size());
        // A value without a tail can't be cut short and still have its tag; the empty slice after
        // the loop stands for that case.
        if (tail > 0) {
            Bytes cut(whole.begin(), whole.end() - 1);
            EXPECT_EQ(decode_numeric_value(cut, 0, nullptr).error().message(),
                      "unexpected end of file");
            EXPECT_EQ(skip_value(cut, 0).error().kind(), ErrorKind::unexpected_eof);
        }
    }
    EXPECT_EQ(decode_numeric_value(Bytes{}, 0, nullptr).error().kind(), ErrorKind::unexpected_eof);
}

// The divisors of the decimal forms, tenths to ten-thousandths, as the format states them.
constexpr double kDecimalDivisor[4] = {10.0, 100.0, 1000.0, 10000.0};

// The value of numeric tag t with the bytes after it, computed plainly from the format's table.
double reference_value(std::uint8_t t, const std::uint8_t* p) {
    // Puts count bytes together, lowest first. A count of 0 gives 0, which the one-byte negative
    // integers rely on.
    auto le = [p](int count) {
        std::uint64_t v = 0;
        for (int i = 0; i < count; ++i) v |= std::uint64_t{p[i]} << (8 * i);
        return v;
    };
    if (t <= 0x47) return t;
    if (t <= 0x5F) {
        const int width = (t - 0x40) / 8;  // 0x48: 1, 0x50: 2, 0x58: 3
        // The three low bits of the tag go above the tail: for 0x4B with 0xE8 this is 3 * 256 +
        // 232 = 1000.
        return static_cast<double>((std::uint64_t{t & 7u} << (8 * width)) | le(width));
    }
    if (t <= 0x7F) {
        // Tags 0x60 to 0x67 have width 0, so their value is just the low three bits; negating the
        // 0.0 of 0x60 gives the negative zero the format wants.
        const int width = (t - 0x60) / 8;
        return -static_cast<double>((std::uint64_t{t & 7u} << (8 * width)) | le(width));
    }
    if (t == 0x80) return 0.0;
    if (t <= 0x88) {
        const int n = t - 0x80;
        // The stored bytes are the high end of the double: "82 F0 3F" gives 0x3FF0 shifted up by
        // 48 bits, which is 1.0. The case 0x80 has to be handled before this, since n = 0 would
        // shift by the full 64 bits.
        return std::bit_cast<double>(le(n) << (8 * (8 - n)));
    }
    if (t >= 0x90 && t <= 0x9F) {
        // The low two bits of the tag give the tail length less one, the next two the scale. For
        // 0x9A these are 2 and 2: three bytes, counted in thousandths.
        return static_cast<double>(le((t & 3) + 1)) / kDecimalDivisor[(t >> 2) & 3];
    }
    // What is left of the numeric tags is 0xA4, a single precision number in four bytes. The
    // caller must have sorted out invalid tags, as they would end up here too.
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(le(4))));
}

// Every numeric tag with many tails, at the very end of the slice and with bytes after it (which
// the decoder may load eagerly), gives exactly the table's value, bit for bit.
TEST(DecodeNumeric, EveryTagGivesTheValueOfTheFormatTable) {
    // The fixed seed makes a failure repeat with the same bytes.
    std::mt19937_64 rng(42);
    for (int t = 0; t < 0xC0; ++t) {
        const int tail = tagged_detail::kNumericTail[static_cast<std::size_t>(t)];
        if (tail < 0) continue;
        for (int round = 0; round < 200; ++round) {
            // Eight bytes beyond the value leave room for the second, longer slice below.
            Bytes bytes(1 + static_cast<std::size_t>(tail) + 8);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            // Every fourth round uses all ones, which random bytes would hardly produce: the
            // largest counts and integers, and NaNs in the floating-point forms.
            if (round % 4 == 0) std::fill(bytes.begin() + 1, bytes.end(), std::uint8_t{0xFF});
            bytes[0] = static_cast<std::uint8_t>(t);
            const double expected = reference_value(bytes[0], bytes.data() + 1);
            // The same buffer is shown once ending right after the value and once with the extra
            // bytes; neither may change the result.
            for (const std::size_t size : {1 + static_cast<std::size_t>(tail), bytes.size()}) {
                auto decoded = decode_numeric_value(std::span(bytes.data(), size), 0, nullptr);
                ASSERT_TRUE(decoded.has_value()) << t;
                ASSERT_EQ(bits_of(decoded->value), bits_of(expected))
                    << "tag " << t << " " << testing_bytes::to_hex(bytes);
            }
        }
    }
}

// The decimal forms are decoded with two products in place of a division: every count of tenths
// to ten-thousandths gives exactly the quotient, bit for bit.  Every count below 2^20 and a
// million spread over the rest up to 2^32 - 1; QUORVALE_EVERY_DECIMAL=1 checks all 2^32 counts
// of each scale (five minutes of a release build).
TEST(DecodeNumeric, DecimalsAreTheCorrectlyRoundedQuotient) {
    const char* every = std::getenv("QUORVALE_EVERY_DECIMAL");
    const bool all = every != nullptr && std::string_view(every) == "1";
    for (unsigned k = 0; k < 4; ++k) {
        const auto tag = static_cast<std::uint8_t>(0x93 + 4 * k);  // four bytes of count
        // Returns a bool so that the loops can stop at the first wrong count instead of reporting
        // millions. That is also why it uses ADD_FAILURE: the fatal assertions return without a
        // value and don't fit a lambda that returns one.
        auto check = [&](std::uint32_t count) {
            Bytes bytes = {
                tag, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
            const auto decoded = decode_numeric_value(bytes, 0, nullptr);
            // An IEEE division is correctly rounded and both operands are exact, so this quotient
            // is the nearest double to the true decimal.
            const double expected = static_cast<double>(count) / kDecimalDivisor[k];
            if (!decoded || bits_of(decoded->value) != bits_of(expected)) {
                ADD_FAILURE() << count << " / " << kDecimalDivisor[k];
                return false;
            }
            return true;
        };
        if (all) {
            // The counter has 64 bits because a 32-bit one would wrap from 0xFFFFFFFF to 0 and the
            // loop would never end.
            for (std::uint64_t count = 0; count <= 0xFFFFFFFFu; ++count) {
                if (!check(static_cast<std::uint32_t>(count))) return;
            }
            continue;
        }
        for (std::uint32_t count = 0; count < (1u << 20); ++count) {
            if (!check(count)) return;
        }
        // An odd stride visits counts of every residue and size up to the largest.
        for (std::uint64_t count = 0xFFFFFFFFu; count >= (1u << 20); count -= 4093) {
            if (!check(static_cast<std::uint32_t>(count))) return;
        }
    }
}

TEST(DecodeNumeric, InvalidAndTextTags) {
    // These tags lie at the edges of the unused ranges, right beside valid ones such as 0x88, 0x90
    // and 0xA4.
    for (const char* tag : {"89", "8F", "A0", "A3", "A5", "BF"}) {
        auto decoded = decode_numeric_value(hex(tag), 0, nullptr);
        EXPECT_EQ(decoded.error().message(), std::string("invalid tag byte: 0x") + tag);
    }
    const std::string name = "speed";
    const Bytes text = hex("C3 61 62 63");
    // A text tag is a type mismatch only when a field name is given to report; with a null name it
    // is an invalid tag.
    EXPECT_EQ(decode_numeric_value(text, 0, &name).error().message(),
              "field \"speed\" type mismatch: expected numeric, got string");
    EXPECT_EQ(decode_numeric_value(text, 0, nullptr).error().message(), "invalid tag byte: 0xC3");
}

struct TextCase {
    Bytes bytes;
    std::string text;
};

TEST(DecodeString, TrimsPaddingAndReplacesInvalidUtf8) {
    const std::string long_text(200, 'x');
    // Tags 0xC0 to 0xFE hold the length in the tag, and 0xFF takes it from the next byte, which is
    // accepted for short texts too. Spaces and zero bytes are trimmed at the end in any mixture,
    // while leading and inner spaces stay.
    const TextCase cases[] = {
        {hex("C0"), ""},
        {hex("C3 61 62 63"), "abc"},
        {hex("FF 03 61 62 63"), "abc"},
        {hex("C5 61 62 63 20 20"), "abc"},
        {hex("C3 20 20 20"), ""},
        {hex("C4 61 62 00 00"), "ab"},
        {hex("C5 61 20 00 20 00"), "a"},
        {hex("C4 20 61 20 62"), " a b"},
        {hex("C2 61 FF"), "a\xEF\xBF\xBD"},
        // A cut-off sequence is one maximal subpart and becomes one replacement character.
        {hex("C3 E2 82 78"), "\xEF\xBF\xBDx"},
        {hex("FF C8") + Bytes(long_text.begin(), long_text.end()), long_text},
    };
    for (const TextCase& c : cases) {
        auto decoded = decode_string_value(c.bytes, 0, "name", 255);
        ASSERT_TRUE(decoded.has_value()) << to_hex(c.bytes);
        EXPECT_EQ(decoded->value, c.text);
        EXPECT_EQ(decoded->next, c.bytes.size());
    }
}

TEST(DecodeString, SizeIsCheckedAfterTrimmingAndReplacement) {
    // Four bytes are stored, but only "ab" counts against the limit of 2 once the space and the
    // zero byte are gone.
    EXPECT_TRUE(decode_string_value(hex("C4 61 62 20 00"), 0, "name", 2).has_value());
    EXPECT_EQ(decode_string_value(hex("C3 61 62 63"), 0, "name", 2).error().message(),
              "value out of range: field \"name\" contains 3 bytes, which exceeds max_size 2");
    // Two invalid bytes become six bytes of replacement characters.
    EXPECT_EQ(decode_string_value(hex("C2 FF FF"), 0, "name", 2).error().message(),
              "value out of range: field \"name\" contains 6 bytes, which exceeds max_size 2");
}

// The appending decoder agrees with the one that returns the text, and leaves the column
// alone when it fails.
TEST(DecodeString, AppendingAgrees) {
    // The list mixes good texts, cut-off ones, an empty slice, a numeric tag and an invalid tag,
    // so that both outcomes are compared.
    const char* cases[] = {"C0",
                           "C3 61 62 63",
                           "C5 61 62 63 20 20",
                           "C4 61 62 00 00",
                           "C2 61 FF",
                           "C3 E2 82 78",
                           "C2 FF FF",
                           "C3 61 62 63 64",
                           "",
                           "FF 05 61 62",
                           "05",
                           "89"};
    for (const char* bytes : cases) {
        // With a limit of 2, texts such as "abc" fail on size; with 255 the same bytes succeed.
        for (std::uint16_t max_size : {2, 255}) {
            // The row already there shows whether a failed append changed the column: it must be
            // neither altered nor joined by a partial row.
            StringColumn texts{"kept"};
            auto next = append_string_value(hex(bytes), 0, "name", max_size, texts);
            auto decoded = decode_string_value(hex(bytes), 0, "name", max_size);
            ASSERT_EQ(next.has_value(), decoded.has_value()) << bytes;
            if (decoded) {
                EXPECT_EQ(*next, decoded->next) << bytes;
                ASSERT_EQ(texts.size(), 2u);
                EXPECT_EQ(texts[1], decoded->value) << bytes;
            } else {
                EXPECT_EQ(next.error().message(), decoded.error().message()) << bytes;
                EXPECT_EQ(texts, StringColumn{"kept"});
            }
        }
    }
}

TEST(DecodeString, Failures) {
    struct Case {
        const char* bytes;
        const char* message;
    };
    // A length that is missing or promises more bytes than follow is an unexpected end. A valid
    // numeric tag is a type mismatch naming the field, while a tag of no form at all is reported
    // as invalid.
    const Case cases[] = {
        {"", "unexpected end of file"},
        {"FF", "unexpected end of file"},
        {"C3 61 62", "unexpected end of file"},
        {"FF 05 61 62", "unexpected end of file"},
        {"05", "field \"name\" type mismatch: expected string, got numeric"},
        {"A4", "field \"name\" type mismatch: expected string, got numeric"},
        {"89", "invalid tag byte: 0x89"},
        {"A0", "invalid tag byte: 0xA0"},
        {"BF", "invalid tag byte: 0xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_string_value(hex(c.bytes), 0, "name", 10).error().message(), c.message)
            << c.bytes;
    }
}

TEST(SkipValue, PassesOverAnyValueWithoutChecks) {
    // The text is 255 bytes of invalid UTF-8. Skipping needs only the length, so it must pass over
    // all 2 + 255 bytes without complaint.
    const Bytes long_text = hex("FF FF") + Bytes(255, 0xFF);
    EXPECT_EQ(*skip_value(long_text, 0), long_text.size());
    EXPECT_EQ(*skip_value(hex("C2 FF FE 05"), 0), 3u);
    EXPECT_EQ(*skip_value(hex("C0"), 0), 1u);
    // The result is a position: starting at 1, the tag and its eight bytes end at 10.
    EXPECT_EQ(*skip_value(hex("01 88 00 00 00 00 00 00 00 00"), 1), 10u);
    EXPECT_EQ(skip_value(hex("FF"), 0).error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(skip_value(hex("FF 02 61"), 0).error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(skip_value(hex("A5"), 0).error().message(), "invalid tag byte: 0xA5");
}

TEST(DecodeStructuralId, AcceptsPositive32BitIntegers) {
    // An ID is judged by its value, not by its form: a single precision 1, 1000 tenths for 100,
    // and the double that holds the largest allowed ID, 2147483647, are all accepted.
    const struct {
        Bytes bytes;
        std::int32_t id;
    } cases[] = {
        {hex("05"), 5},
        {hex("58 00 00 08"), 524288},
        {encode(2147483647), 2147483647},
        {hex("A4 00 00 80 3F"), 1},
        {hex("91 E8 03"), 100},
    };
    for (const auto& c : cases) {
        auto decoded = decode_structural_id(c.bytes, 0, "N");
        ASSERT_TRUE(decoded.has_value()) << to_hex(c.bytes);
        EXPECT_EQ(decoded->value, c.id);
        EXPECT_EQ(decoded->next, c.bytes.size());
    }
}

TEST(DecodeStructuralId, ChecksInOrder) {
    // The expected texts show the order of the checks: numeric, finite, whole, positive, then not
    // above INT32_MAX. So -1.5 is refused for not being an integer rather than for its sign. A
    // cut-off value, an invalid tag and an empty slice all count as not numeric, and large values
    // are written out in full digits.
    const struct {
        Bytes bytes;
        std::string message;
    } cases[] = {
        {hex("00"), "invalid structural ID in \"N\": value 0 must be greater than 0"},
        {hex("63"), "invalid structural ID in \"N\": value -3 must be greater than 0"},
        {hex("60"), "invalid structural ID in \"N\": value -0 must be greater than 0"},
        {encode(1.5), "invalid structural ID in \"N\": value 1.5 is not an integer"},
        {encode(-1.5), "invalid structural ID in \"N\": value -1.5 is not an integer"},
        {encode(0.5), "invalid structural ID in \"N\": value 0.5 is not an integer"},
        {encode(2147483648.0),
         "invalid structural ID in \"N\": value 2147483648 exceeds INT32_MAX"},
        {encode(1e20),
         "invalid structural ID in \"N\": value 100000000000000000000 exceeds INT32_MAX"},
        {encode(-5.238663480799849e140), "invalid structural ID in \"N\": value -5238663480799849" +
                                             std::string(125, '0') + " must be greater than 0"},
        {encode(kInf), "invalid structural ID in \"N\": value is not finite"},
        {encode(kNaN), "invalid structural ID in \"N\": value is not finite"},
        {hex("C1 61"), "invalid structural ID in \"N\": value is not numeric"},
        {hex("48"), "invalid structural ID in \"N\": value is not numeric"},
        {hex("89"), "invalid structural ID in \"N\": value is not numeric"},
        {Bytes{}, "invalid structural ID in \"N\": value is not numeric"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_structural_id(c.bytes, 0, "N");
        ASSERT_FALSE(decoded.has_value()) << to_hex(c.bytes);
        EXPECT_EQ(decoded.error().kind(), ErrorKind::invalid_structural_id);
        EXPECT_EQ(decoded.error().message(), c.message);
        EXPECT_FALSE(decoded.error().offset().has_value());
    }
    // The error also carries the name that was passed in, here "B", apart from its message.
    EXPECT_EQ(decode_structural_id(hex("00"), 0, "B").error().fixed(), "B");
}

TEST(EncodeString, FormsByLength) {
    const struct {
        std::size_t length;
        const char* head;
    } cases[] = {{0, "C0"}, {1, "C1"}, {62, "FE"}, {63, "FF 3F"}, {255, "FF FF"}};
    for (const auto& c : cases) {
        const std::string text(c.length, 'q');
        // The byte already in the buffer must stay in front, since encoding appends.
        Bytes out = hex("01");
        ASSERT_TRUE(encode_string_value(out, text).has_value());
        EXPECT_EQ(to_hex(out), to_hex(hex("01") + hex(c.head) + Bytes(text.begin(), text.end())));
    }
    Bytes out;
    auto refused = encode_string_value(out, std::string(256, 'q'));
    EXPECT_EQ(refused.error().message(),
              "value out of range: string length 256 exceeds maximum of 255 bytes");
    // The length is checked before anything is written, so a refused text leaves no stray tag
    // behind.
    EXPECT_TRUE(out.empty());
}

TEST(EncodeString, WrittenUnchangedAndReadBackTrimmed) {
    Bytes out;
    // Trimming belongs to reading: the two spaces are stored and counted in the tag, and disappear
    // only when the text is decoded.
    ASSERT_TRUE(encode_string_value(out, "abc  ").has_value());
    EXPECT_EQ(to_hex(out), "C5 61 62 63 20 20");
    EXPECT_EQ(decode_string_value(out, 0, "name", 5)->value, "abc");
}

// What an encoded number reads back as: itself, but negative zero as 0 and a positive value
// the decimal forms caught as the quotient of the integer they stored.
void check_round_trip(double x) {
    const Bytes bytes = encode(x);
    auto decoded = decode_numeric_value(bytes, 0, nullptr);
    ASSERT_TRUE(decoded.has_value()) << to_hex(bytes);
    ASSERT_EQ(decoded->next, bytes.size());
    const double y = decoded->value;
    const std::uint8_t tag = bytes[0];
    if (tag >= 0x90 && tag <= 0x9F) {
        // The decimal forms have no sign, so a negative value must never be found in one.
        ASSERT_GT(x, 0.0);
        // The scale is read back from the tag: 0x95 has scale bits 1, so it stands for 10^2,
        // hundredths.
        const double scale = std::pow(10.0, ((tag >> 2) & 3) + 1);
        const double r = std::round(scale * x);
        ASSERT_LT(std::fabs(scale * x - r), 1e-9) << x;
        // The value read may differ slightly from x: 5.000000000001 is within the tolerance of 50
        // tenths and comes back as exactly 5.
        ASSERT_EQ(y, r / scale) << x;
        return;
    }
    if (x == 0.0) {
        ASSERT_EQ(bits_of(y), bits_of(0.0));
        return;
    }
    ASSERT_EQ(bits_of(y), bits_of(x)) << to_hex(bytes);
}

TEST(EncodeNumeric, RoundTripsArbitraryValues) {
    std::mt19937_64 rng(0x5EEDu);
    // The range reaches past 2^27 = 134217728 on both sides, so integers inside and outside the
    // integer forms occur.
    std::uniform_int_distribution<std::int64_t> small(-200000000, 200000000);
    std::uniform_int_distribution<int> places(0, 6);
    for (int i = 0; i < 200000; ++i) {
        // Any bit pattern: NaNs, infinities, subnormals and everything in between.
        check_round_trip(std::bit_cast<double>(rng()));
        // Values people store: integers and short decimal fractions of either sign.
        const double scale = std::pow(10.0, places(rng));
        check_round_trip(static_cast<double>(small(rng)) / scale);
        // Values with few significant bits, for the single precision and short double forms.
        check_round_trip(std::ldexp(static_cast<double>(small(rng) | 1), places(rng) * 9 - 40));
    }
    // Values at the edges: the smallest subnormal, which is stored as zero tenths, both ends of
    // the double range, and 429496729.55, whose tenfold is just beyond what four bytes can count.
    for (double x :
         {-0.0, 0.0, 5e-324, 1e-10, 1e-9, std::numeric_limits<double>::max(),
          -std::numeric_limits<double>::max(), 4294967295.0, 429496729.55, 1e-4, 5.000000000001}) {
        check_round_trip(x);
    }
}

// The encoding rules done the plain way, one stage after the other with the library's rounding,
// to check the encoder's branch-free shortcuts against.
Bytes reference_encoding(double x) {
    Bytes out;
    // Writes the tag and the lowest width bytes of value. Higher bits are dropped, so the integer
    // form must put them into the tag itself.
    auto put = [&out](unsigned tag, std::uint64_t value, unsigned width) {
        out.push_back(static_cast<std::uint8_t>(tag));
        for (unsigned i = 0; i < width; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    // Three bits in the tag and at most three bytes of tail make 27 bits, hence the limit 2^27 =
    // 134217728.
    if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 134217728.0) {
        const auto m = static_cast<std::uint32_t>(std::fabs(x));
        // Negative zero is not below 0, so it takes the positive branch and is written as 00.
        const bool negative = x < 0;
        if (m < (negative ? 8u : 72u)) {
            put((negative ? 0x60 : 0x00) + m, 0, 0);
        } else {
            // Each limit is 2 to the power of 3 tag bits plus the tail bits: 2^11 = 2048 and 2^19
            // = 524288.
            const unsigned width = m < 2048 ? 1 : m < 524288 ? 2 : 3;
            // For -300 the width is 1 and 300 >> 8 is 1, so the tag is 0x60 + 8 + 1 = 0x69 and the
            // byte after it 0x2C.
            put((negative ? 0x60 : 0x40) + 8 * width + (m >> (8 * width)), m, width);
        }
        return out;
    }
    if (std::isfinite(x) && x > 0) {
        const double scales[4] = {10.0, 100.0, 1000.0, 10000.0};
        // Scales are tried from the coarsest, and the first that fits wins: 0.5 is 5 tenths, never
        // 50 hundredths.
        for (unsigned k = 0; k < 4; ++k) {
            const double y = scales[k] * x;
            const double r = std::round(y);
            // Written as negations so that a product that overflows is passed over too: infinity
            // minus infinity is NaN, which fails every comparison. A count of 2^32 or more would
            // not fit in four bytes.
            if (!(std::fabs(y - r) < 1e-9) || !(r < 4294967296.0)) continue;
            const auto u = static_cast<std::uint64_t>(r);
            const unsigned width = u < 256 ? 1 : u < 65536 ? 2 : u < 16777216 ? 3 : 4;
            // For 123.456 k is 2 and u is 123456, which needs three bytes, so the tag is 0x90 + 8
            // + 2 = 0x9A.
            put(0x90 + 4 * k + width - 1, u, width);
            return out;
        }
    }
    // The range is checked before the cast, because converting a double too large for a float is
    // undefined.
    if (std::isfinite(x) && std::fabs(x) <= std::numeric_limits<float>::max() &&
        static_cast<double>(static_cast<float>(x)) == x) {
        put(0xA4, std::bit_cast<std::uint32_t>(static_cast<float>(x)), 4);
        return out;
    }
    const std::uint64_t bits = bits_of(x);
    // Zero bytes at the low end are dropped, but at least one byte stays, so the shift never
    // reaches 64. Infinity is 0x7FF0 and six zero bytes: two bytes are stored under tag 0x82.
    unsigned stored = 8;
    while (stored > 1 && ((bits >> (8 * (8 - stored))) & 0xFF) == 0) --stored;
    put(0x80 + stored, bits >> (8 * (8 - stored)), stored);
    return out;
}

TEST(EncodeNumeric, MatchesThePlainAlgorithm) {
    std::mt19937_64 rng(0xD1FFu);
    // Reaches beyond 2^32 = 4294967296, so whole counts too large for the decimal forms come up as
    // well.
    std::uniform_int_distribution<std::int64_t> wide(-5'000'000'000, 5'000'000'000);
    std::uniform_int_distribution<int> places(0, 5);
    std::uniform_int_distribution<int> nudge(-3, 3);
    // The limits of the integer forms and of the tails of the decimal counts, where the choice of
    // tag or width changes.
    const double thresholds[] = {8,   72,    2048,     524288,       134217728,
                                 256, 65536, 16777216, 4294967295.5, 4294967296.0};
    auto check = [](double x) { ASSERT_EQ(to_hex(encode(x)), to_hex(reference_encoding(x))) << x; };
    for (int i = 0; i < 100000; ++i) {
        const double scale = std::pow(10.0, places(rng));
        const double n = static_cast<double>(wide(rng));
        check(std::bit_cast<double>(rng()));
        check(n / scale);
        check((n + 0.5) / scale);  // halves and their neighbours after scaling
        // A hair from a whole count of a scale, around the 1e-9 tolerance.
        check((n + static_cast<double>(nudge(rng)) * 5e-10) / scale);
        // Both sides of the width and range limits, at every scale.
        const double limit = thresholds[static_cast<std::size_t>(i) % std::size(thresholds)];
        const double near = limit + static_cast<double>(nudge(rng));
        check(near / scale);
        check(-near / scale);
        // The next double on either side of the limit, picked at random: the smallest step that
        // could tip the choice.
        check(std::nextafter(limit / scale, rng() & 1 ? 0.0 : 1e300));
    }
    // Around the tolerance itself: tenfold, hundredfold, ... exactly 1e-9 or a step either side.
    for (double tolerance = 1e-10; tolerance > 1e-14; tolerance /= 10) {
        // Three values are tried: the double just below the tolerance, the tolerance itself or its
        // neighbour, and the next one up.
        for (double x = std::nextafter(tolerance, 0.0), i = 0; i < 3;
             x = std::nextafter(x, 1.0), ++i) {
            check(x);
            // Adding 1 moves the same tiny distance away from zero, to the neighbourhood of 10
            // tenths.
            check(1 + x);
        }
    }
}

}  // namespace
}  // namespace quorvale
