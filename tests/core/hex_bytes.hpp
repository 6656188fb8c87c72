// Byte strings written as hex in tests: "01 0A FF".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvale::testing_bytes {

// Pairs digits in order; other characters are skipped without ending a pair, so "0 1" gives the
// single byte 01. A digit left over at the end is dropped.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // First digit of an unfinished pair, or -1 when none is waiting.
    int high = -1;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            continue;
        }
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

// Argument-dependent lookup searches std for these vectors, not this namespace, so callers
// elsewhere need a using declaration or directive. The left operand is taken by value, so
// extending it leaves the caller's vector unchanged.
inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                           const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace quorvale::testing_bytes
