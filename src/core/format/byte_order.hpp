// Byte order, in one place.  The file format is little-endian: the record lengths, the values
// of the tagged encoding, the lengths and run headers of the speed and capacity tables.  The one
// exception is the 15-bit row length prefix of the data records, high byte first.  Columns in
// memory (NumPy arrays, Arrow buffers) are in the host's order.  Every multi-byte value that the
// core reads from bytes or writes to bytes goes through these helpers, so the host's own order
// matters nowhere else; a check run with the core tests (cmake/check_byte_order.cmake) keeps raw
// copies of multi-byte values and typed views of byte buffers out of the rest of the core.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quorvale {

namespace byte_order_detail {

template <std::unsigned_integral T>
constexpr T to_little(T value) {
    if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
    return value;
}

template <std::unsigned_integral T>
constexpr T to_big(T value) {
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(value);
    return value;
}

}  // namespace byte_order_detail

// Little-endian loads and stores of whole 16-, 32- and 64-bit values.
inline std::uint16_t load_le16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return byte_order_detail::to_little(v);
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return byte_order_detail::to_little(v);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return byte_order_detail::to_little(v);
}
inline void store_le16(std::uint8_t* out, std::uint16_t value) {
    value = byte_order_detail::to_little(value);
    std::memcpy(out, &value, 2);
}
inline void store_le32(std::uint8_t* out, std::uint32_t value) {
    value = byte_order_detail::to_little(value);
    std::memcpy(out, &value, 4);
}
inline void store_le64(std::uint8_t* out, std::uint64_t value) {
    value = byte_order_detail::to_little(value);
    std::memcpy(out, &value, 8);
}

// The `count` bytes (0 to 8) at `p` as a little-endian number, byte by byte.
inline std::uint64_t load_le(const std::uint8_t* p, unsigned count) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

// The bits that the first `count` bytes take in a word loaded with load_le64: all from eight on.
constexpr std::uint64_t low_bytes_mask(std::size_t count) {
    return count >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * count)) - 1;
}

// For n bytes (n at most 16), the masks that keep them of the two words loaded with load_le64
// that start with them: one array for each word, so that each mask is one load indexed by n.
struct TwoWordMasks {
    std::array<std::uint64_t, 17> first{};
    std::array<std::uint64_t, 17> second{};
};
inline constexpr TwoWordMasks kTwoWordMasks = [] {
    TwoWordMasks masks;
    for (std::size_t n = 0; n <= 16; ++n) {
        masks.first[n] = low_bytes_mask(n);
        masks.second[n] = low_bytes_mask(n > 8 ? n - 8 : 0);
    }
    return masks;
}();

// High byte first: the two-byte form of the row length prefix.
inline std::uint16_t load_be16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return byte_order_detail::to_big(v);
}
inline void store_be16(std::uint8_t* out, std::uint16_t value) {
    value = byte_order_detail::to_big(value);
    std::memcpy(out, &value, 2);
}

// Element `i` of a column in memory (a NumPy array, an Arrow buffer): the host's order, which is
// the order such buffers are in.  No alignment is assumed.
template <class T>
    requires std::is_trivially_copyable_v<T>
inline T load_host(const void* values, std::uint64_t i) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(values) + i * sizeof(T), sizeof(T));
    return v;
}
// The same, written: element `i` of a column made for such a consumer.
template <class T>
    requires std::is_trivially_copyable_v<T>
inline void store_host(void* values, std::uint64_t i, T value) {
    std::memcpy(static_cast<unsigned char*>(values) + i * sizeof(T), &value, sizeof(T));
}

}  // namespace quorvale
