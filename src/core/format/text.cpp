/*
 * Turns numbers and text into printable form, and checks, repairs, trims and parses text that
 * arrives as bytes. The text functions share one decoder, utf8_sequence: a positive result is the
 * length of a good sequence, a negative one counts the bytes to step over, and neither is ever
 * zero, so loops that add it always move on. Quoting, validation and lossy decoding differ mainly
 * in what they do with a negative result. The append functions add to the caller's string and
 * leave what it already holds. Nothing is remembered between calls, so they can be made in any
 * order.
 */
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

namespace quorvale {

namespace {

struct CodePointRange {
    char32_t lo;
    char32_t hi;
};
#include "unicode_tables.inc"

// Finds the first range that starts after cp; only the range before it can hold cp, so its upper
// end settles the answer. This needs kEscapedRanges sorted by lo and free of overlaps.
bool is_escaped_code_point(char32_t cp) {
    const auto* end = std::end(kEscapedRanges);
    const auto* it = std::upper_bound(std::begin(kEscapedRanges), end, cp,
                                      [](char32_t v, const CodePointRange& r) { return v < r.lo; });
    if (it == std::begin(kEscapedRanges)) return false;
    --it;
    return cp <= it->hi;
}

}  // namespace

// On failure cp may be untouched or hold a partial value, so callers must look at the result
// before using cp.
int utf8_sequence(const std::uint8_t* s, std::size_t n, char32_t& cp) {
    const std::uint8_t b0 = s[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int len;
    // Bounds for the second byte only; some lead bytes narrow them below, and later bytes take the
    // full 0x80 to 0xBF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // A lower second byte would be an overlong form of a code point below 0x800.
        if (b0 == 0xE0) lo = 0xA0;
        // A higher second byte would encode a surrogate, 0xD800 to 0xDFFF.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        // A lower second byte would be an overlong form of a code point below 0x10000.
        if (b0 == 0xF0) lo = 0x90;
        // A higher second byte would go past 0x10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < len; ++i) {
        if (static_cast<std::size_t>(i) >= n) return -i;
        const std::uint8_t b = s[i];
        // The offending byte is not counted, so the caller decodes it afresh: E2 82 41 gives -2,
        // and 41 is then read as "A".
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -i;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

namespace {

void append_hex_code_point(std::string& out, char32_t cp) {
    char buf[16];
    // The cast is needed because to_chars has no overload for char32_t. The digits come out in
    // lower case without leading zeros.
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
    out.append(buf, r.ptr);
}

}  // namespace

void append_decimal(std::string& out, std::uint64_t value) {
    // The longest value has 20 digits, so to_chars cannot run out of room and its error code is
    // not checked.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_signed_decimal(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_hex_byte(std::string& out, std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "0x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
}

void append_shortest_double(std::string& out, double value) {
    // NaN and infinities must leave first: their text has no digits or exponent for the code below
    // to take apart.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Scientific notation without a precision gives the fewest significant digits that read back
    // as the same value.  Fixed notation is no substitute: for large integral values it prints
    // every digit of the exact binary value (1e300 would end in ...5459400540160).
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    // The sign is taken from the text, not from a comparison with zero, which is how negative zero
    // keeps its minus.
    if (*p == '-') out += *p++;
    const char* end = r.ptr;
    const char* e = std::find(p, end, 'e');
    // A binary64 needs at most 17 significant digits to read back exactly, so 20 places are
    // enough.
    char digits[20];
    std::size_t count = 0;
    for (; p != e; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    int exponent = 0;
    const char* x = e + 1;
    // from_chars accepts a minus but not a plus.
    if (*x == '+') ++x;
    std::from_chars(x, end, exponent);

    // The decimal point goes after digit exponent + 1: zeros fill either side as needed.
    const auto n = static_cast<int>(count);
    if (exponent < 0) {
        out += "0.";
        // 0.00125 arrives as 1.25e-03: two zeros go after the point, then 125.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, count);
    } else if (exponent >= n - 1) {
        out.append(digits, count);
        // 1500 arrives as 1.5e+03: two digits and exponent 3 call for two more zeros. Zero itself
        // also lands here, with one digit and none to add.
        out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    } else {
        const auto whole = static_cast<std::size_t>(exponent + 1);
        // 1234.5 arrives as 1.2345e+03, so four digits go before the point and one after.
        out.append(digits, whole);
        out += '.';
        out.append(digits + whole, count - whole);
    }
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // Plain char may be signed, which would make bytes from 0x80 up look like ASCII to the
    // decoder.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        char32_t cp = 0;
        int len = utf8_sequence(s + i, n - i, cp);
        if (len < 0) {
            // Not reachable for texts that came through UTF-8 checks; shown rather than lost.
            for (int k = 0; k < -len; ++k) {
                out += "\\x{";
                append_hex_code_point(out, s[i + k]);
                out += '}';
            }
            i += static_cast<std::size_t>(-len);
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (is_escaped_code_point(cp)) {
                    out += "\\u{";
                    append_hex_code_point(out, cp);
                    out += '}';
                } else {
                    out.append(text.substr(i, static_cast<std::size_t>(len)));
                }
        }
        i += static_cast<std::size_t>(len);
    }
    out += '"';
    return out;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* s = bytes.data();
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs are the common case: step over eight bytes at a time.
        while (i + 8 <= n) {
            if (!ascii_bits(load_le64(s + i))) break;
            i += 8;
        }
        if (i >= n) break;
        // Reached with a non-ASCII byte in the next eight, or with fewer than eight left; ASCII
        // bytes before it are stepped over singly.
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        int len = utf8_sequence(s + i, n - i, cp);
        if (len < 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    if (is_valid_utf8(bytes)) return std::string(as_text(bytes));
    std::string out;
    out.reserve(bytes.size() + 8);
    const std::uint8_t* s = bytes.data();
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        char32_t cp;
        int len = utf8_sequence(s + i, n - i, cp);
        if (len < 0) {
            // U+FFFD in UTF-8, once per invalid subpart: E2 82 41 becomes one replacement followed
            // by "A".
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
        } else {
            out.append(reinterpret_cast<const char*>(s + i), static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range stops before 0x200B, the zero width space, which is not White_Space.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_white_space_end(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > 0 && (s[start] & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t cp;
        int len = utf8_sequence(s + start, end - start, cp);
        // The sequence must fill exactly the bytes stepped back over; a failed or shorter decode
        // ends the trimming, and cp is not consulted.
        if (len != static_cast<int>(end - start) || !is_unicode_white_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        int len = utf8_sequence(s + begin, text.size() - begin, cp);
        if (len < 0 || !is_unicode_white_space(cp)) break;
        begin += static_cast<std::size_t>(len);
    }
    // For a text of nothing but white space, begin equals the size and substr gives an empty view.
    // The result points into the caller's text.
    return trim_white_space_end(text.substr(begin));
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Checked after the sign is removed, so a lone "+" is refused like an empty text.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace quorvale
