// Text helpers shared by the record codecs and the messages: decimal and hex rendering, the
// quoted form of a text, UTF-8 checks and lossy decoding, Unicode white space, number parsing.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "byte_order.hpp"

namespace quorvale {

void append_decimal(std::string& out, std::uint64_t value);
void append_signed_decimal(std::string& out, std::int64_t value);
// 0x followed by two upper-case hex digits.
void append_hex_byte(std::string& out, std::uint8_t byte);
// Shortest decimal that reads back as the same binary64, never in exponent notation: the fewest
// significant digits, then zeros up to the decimal point (1e300 is 1 and 300 zeros).  Integral
// values have no fractional part; negative zero is "-0"; NaN and infinities are "NaN", "inf".
void append_shortest_double(std::string& out, double value);

// The text between double quotes, with \" \\ \t \r \n \0 and \u{hex} escapes for other
// non-printable characters and combining marks.  Invalid UTF-8 bytes are shown as \x{hex}.
std::string quoted(std::string_view text);

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// Decodes the UTF-8 sequence at the start of the `n` bytes at `s` (n > 0) into `cp`: its length,
// or the length of its maximal invalid subpart as a negative number (at least -1).
int utf8_sequence(const std::uint8_t* s, std::size_t n, char32_t& cp);
// Whether the bytes or-ed together into `seen` were all ASCII: no high bit is set in any of them.
inline bool ascii_bits(std::uint64_t seen) {
    return (seen & 0x8080808080808080u) == 0;
}
// No byte with its high bit set: ASCII, and so valid UTF-8 without a closer look.  Inline, as
// most texts of most files are ASCII and short.
inline bool is_ascii(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t seen = 0;
    // Eight bytes at a time; any byte order would do for a test of every high bit.
    for (; n >= 8; n -= 8, p += 8) seen |= load_le64(p);
    for (; n > 0; --n, ++p) seen |= *p;
    return ascii_bits(seen);
}
inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

bool is_unicode_white_space(char32_t cp);
// Both operate on valid UTF-8 and remove Unicode White_Space characters.
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// An optional single leading '+', then one or more ASCII digits, at most `max`.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quorvale
