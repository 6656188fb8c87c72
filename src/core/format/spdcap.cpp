/*
 * Packs a table of kTableSize numbers as 16-bit entries whose low bytes and high bytes go into two
 * run-length coded streams, one after the other. Decoding checks the sizes and the header, runs
 * decode_rle twice, the second time from where the first stopped, and joins the byte pairs.
 * Encoding rounds and splits the values, then runs encode_rle on each half. Speeds are held in
 * tenths, other tables in whole units.
 */
#include "spdcap.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "byte_order.hpp"
#include "text.hpp"

namespace quorvale {

namespace {

constexpr std::uint8_t kHeader[3] = {0x20, 0x80, 0xC0};
constexpr std::size_t kHeaderOffset = 6;  // the payload offset of the first header byte

std::string rle_count_detail(std::size_t produced) {
    std::string detail = "RLE produced ";
    append_decimal(detail, produced);
    detail.append(" values, expected ");
    append_decimal(detail, kTableSize);
    return detail;
}

// Appends a 16-bit number, little-endian.
void put_le16(Bytes& out, std::uint16_t value) {
    std::uint8_t bytes[2];
    store_le16(bytes, value);
    out.insert(out.end(), bytes, bytes + 2);
}

// Nearest integer (halves away from zero) clamped into the stored range; NaN stores as 0.
std::uint16_t to_stored(double value) {
    const double rounded = std::round(value);
    // Written as a negation so that NaN, which is not greater than 0, is caught too.
    if (!(rounded > 0)) return 0;
    // Tested before the cast, which is undefined for values that do not fit 16 bits.
    if (rounded >= 65535) return 65535;
    return static_cast<std::uint16_t>(rounded);
}

}  // namespace

// Takes runs until exactly kTableSize bytes are filled and ignores what follows; consumed tells
// the caller where the next stream begins. Each pass moves p on by at least two bytes, so runs of
// length zero cannot loop for ever.
Result<RleDecoded> decode_rle(std::span<const std::uint8_t> slice, std::size_t start) {
    RleDecoded out{};
    std::size_t count = 0;
    std::size_t p = start;
    const std::size_t m = slice.size();
    while (count < kTableSize) {
        // The first test is needed because m - p would wrap when start lies past the end.
        if (p > m || m - p < 2) {
            std::string detail = "truncated RLE header at offset ";
            append_decimal(detail, p);
            detail.append(": need 2 bytes, have ");
            append_decimal(detail, p > m ? 0 : m - p);
            return fail(CoreError::invalid_rle(std::move(detail)));
        }
        // A run header: 16 bits little-endian, the top bit set for a constant run.
        const std::uint16_t header = load_le16(slice.data() + p);
        // The bytes 03 80 07 are three sevens; 02 00 05 09 are the literals 5 and 9.
        const std::size_t run = header & 0x7FFFu;
        p += 2;
        if (header >= 0x8000u) {
            if (p >= m) {
                return fail(CoreError::invalid_rle("truncated constant run: missing value byte"));
            }
            // Compared with the room left before the write, so a run cannot pass the end of the
            // array.
            if (run > kTableSize - count) {
                return fail(CoreError::invalid_rle(rle_count_detail(count + run)));
            }
            std::memset(out.bytes.data() + count, slice[p], run);
            count += run;
            p += 1;
        } else {
            if (run > m - p) {
                std::string detail = "truncated literal run at offset ";
                append_decimal(detail, p);
                detail.append(": need ");
                append_decimal(detail, run);
                detail.append(" bytes, have ");
                append_decimal(detail, m - p);
                return fail(CoreError::invalid_rle(std::move(detail)));
            }
            if (run > kTableSize - count) {
                return fail(CoreError::invalid_rle(rle_count_detail(count + run)));
            }
            if (run != 0) std::memcpy(out.bytes.data() + count, slice.data() + p, run);
            count += run;
            p += run;
        }
    }
    out.consumed = p - start;
    return out;
}

Result<LookupTable> decode_spdcap(std::span<const std::uint8_t> payload, bool speeds) {
    const std::size_t n = payload.size();
    // Four bytes of tag, two of length and three of header: past these tests the header comparison
    // has its bytes.
    if (n <= 3) return fail(CoreError::invalid_spdcap("payload too short for tag"));
    if (n <= 5) return fail(CoreError::invalid_spdcap("payload too short for sub-record length"));
    if (n <= 8) return fail(CoreError::invalid_spdcap("payload too short for header"));
    const std::span<const std::uint8_t> streams = payload.subspan(kHeaderOffset);
    if (std::memcmp(streams.data(), kHeader, 3) != 0) {
        std::string detail = "invalid header bytes: [";
        for (std::size_t i = 0; i < 3; ++i) {
            if (i != 0) detail.append(", ");
            append_hex_byte(detail, streams[i]);
        }
        detail.append("], expected [0x20, 0x80, 0xC0]");
        return fail(CoreError::invalid_spdcap(std::move(detail)));
    }
    // The sub-record length is not trusted: the streams end where their runs say.
    QV_ASSIGN_OR_RETURN(const RleDecoded low, decode_rle(streams, 3));
    QV_ASSIGN_OR_RETURN(const RleDecoded high, decode_rle(streams, 3 + low.consumed));

    LookupTable table;
    for (std::size_t i = 0; i < kTableSize; ++i) {
        // High 0x01 and low 0x2C make 300, which is 30.0 as a speed.
        const unsigned stored = high.bytes[i] * 256u + low.bytes[i];
        table[i] = speeds ? static_cast<double>(stored) / 10.0 : static_cast<double>(stored);
    }
    return table;
}

Bytes encode_rle(std::span<const std::uint8_t, kTableSize> s) {
    Bytes out;
    out.reserve(kTableSize);
    // A constant run costs three bytes, so a pair is cheaper left among the literals: 5 5 5 1 2 2
    // becomes 03 80 05, then 03 00 01 02 02.
    auto triple_at = [&s](std::size_t q) {
        return q + 2 < kTableSize && s[q] == s[q + 1] && s[q] == s[q + 2];
    };
    std::size_t p = 0;
    while (p < kTableSize) {
        if (triple_at(p)) {
            std::size_t q = p + 1;
            while (q < kTableSize && s[q] == s[p]) ++q;
            put_le16(out, static_cast<std::uint16_t>(0x8000u | (q - p)));
            out.push_back(s[p]);
            p = q;
        } else {
            // No triple starts at p, so the literal run has at least one byte; it stops where a
            // triple begins or at the end.
            std::size_t q = p + 1;
            while (q < kTableSize && !triple_at(q)) ++q;
            put_le16(out, static_cast<std::uint16_t>(q - p));
            out.insert(out.end(), s.begin() + p, s.begin() + q);
            p = q;
        }
    }
    return out;
}

Bytes encode_spdcap(const LookupTable& values, bool speeds) {
    std::array<std::uint8_t, kTableSize> low;
    std::array<std::uint8_t, kTableSize> high;
    for (std::size_t i = 0; i < kTableSize; ++i) {
        // A speed of 12.34 becomes 123.4, is stored as 123 and reads back as 12.3.
        const std::uint16_t v = to_stored(speeds ? values[i] * 10 : values[i]);
        low[i] = static_cast<std::uint8_t>(v & 0xFF);
        high[i] = static_cast<std::uint8_t>(v >> 8);
    }
    const Bytes low_stream = encode_rle(low);
    const Bytes high_stream = encode_rle(high);
    // Each stream stays under 1340 bytes, so the sub-record length fits 16 bits.
    const std::size_t sub_length = low_stream.size() + high_stream.size() + 5;

    Bytes out;
    out.reserve(4 + sub_length);
    const Tag& tag = speeds ? kSpdTag : kCapTag;
    out.insert(out.end(), tag.begin(), tag.end());
    // The length counts its own two bytes, the header and both streams, but not the tag: an
    // all-zero table gives two 3-byte streams and a length of 11.
    put_le16(out, static_cast<std::uint16_t>(sub_length));
    out.insert(out.end(), std::begin(kHeader), std::end(kHeader));
    out.insert(out.end(), low_stream.begin(), low_stream.end());
    out.insert(out.end(), high_stream.begin(), high_stream.end());
    return out;
}

}  // namespace quorvale
