/*
 * Pins the byte order of the load and store helpers with bytes that all differ, so a swapped or
 * skipped byte shows. Fixed-width and variable-width reads are checked first, then writes, then
 * reads of in-memory columns in the host's order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "core/format/byte_order.hpp"

namespace quorvale {
namespace {

TEST(ByteOrder, TheFormatIsLittleEndianAndTheRowPrefixHighByteFirst) {
    const std::array<std::uint8_t, 8> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(load_le16(bytes.data()), 0x0201u);
    EXPECT_EQ(load_le32(bytes.data()), 0x04030201u);
    EXPECT_EQ(load_le64(bytes.data()), 0x8807060504030201u);
    // Zero bytes give 0, and three bytes leave the upper ones zero.
    EXPECT_EQ(load_le(bytes.data(), 0), 0u);
    EXPECT_EQ(load_le(bytes.data(), 3), 0x030201u);
    EXPECT_EQ(load_le(bytes.data(), 8), 0x8807060504030201u);
    EXPECT_EQ(load_be16(bytes.data()), 0x0102u);

    std::array<std::uint8_t, 8> out{};
    store_le16(out.data(), 0xBEEF);
    // The unlisted elements are zero, so this also shows that only two bytes were written.
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0xEF, 0xBE}));
    store_le32(out.data(), 0x0A0B0C0D);
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0x0D, 0x0C, 0x0B, 0x0A}));
    store_le64(out.data(), 0x1122334455667788);
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    store_be16(out.data(), 0x8123);
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[1], 0x23);
}

TEST(ByteOrder, ColumnsInMemoryAreInTheHostsOrder) {
    const std::uint32_t values[3] = {7, 0xDEADBEEF, 9};
    EXPECT_EQ(load_host<std::uint32_t>(values, 1), 0xDEADBEEFu);
    // No alignment is assumed.
    std::uint8_t shifted[1 + sizeof values];
    std::memcpy(shifted + 1, values, sizeof values);
    // Element 2 starts 8 bytes past shifted + 1, at byte 9 of the array.
    EXPECT_EQ(load_host<std::uint32_t>(shifted + 1, 2), 9u);
}

}  // namespace
}  // namespace quorvale
