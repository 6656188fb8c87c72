/*
 * Checks that the multiply and add helpers return true on overflow and otherwise store the exact
 * result, at the edges of 64-bit and 32-bit results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/model/checked_math.hpp"

namespace quorvale {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(CheckedMath, ReportsWhatDoesNotFitTheResult) {
    std::uint64_t out64 = 7;
    EXPECT_FALSE(multiply_overflows(std::uint64_t{1} << 32, std::uint32_t{0xFFFFFFFF}, out64));
    // 2^32 * (2^32 - 1) is 2^64 - 2^32, which still fits 64 bits.
    EXPECT_EQ(out64, (std::uint64_t{1} << 32) * 0xFFFFFFFFu);
    EXPECT_TRUE(multiply_overflows(std::uint64_t{1} << 32, std::uint64_t{1} << 32, out64));
    EXPECT_FALSE(multiply_overflows(kMax64, 0u, out64));
    EXPECT_EQ(out64, 0u);
    EXPECT_FALSE(add_overflows(kMax64 - 4, 4u, out64));
    EXPECT_EQ(out64, kMax64);
    EXPECT_TRUE(add_overflows(kMax64 - 4, 5u, out64));

    // A result narrower than its operands: an operand that does not fit is an overflow too.
    std::uint32_t out32 = 7;
    EXPECT_TRUE(multiply_overflows(std::uint64_t{1} << 32, 1u, out32));
    // Adding zero does not help: 2^32 itself needs 33 bits.
    EXPECT_TRUE(add_overflows(std::uint64_t{1} << 32, 0u, out32));
    // 65536 * 65535 is 4294901760, 65536 short of 2^32; one more in the second factor reaches it.
    EXPECT_FALSE(multiply_overflows(std::uint64_t{65536}, std::uint64_t{65535}, out32));
    EXPECT_EQ(out32, 65536u * 65535u);
    EXPECT_TRUE(multiply_overflows(std::uint64_t{65536}, std::uint64_t{65536}, out32));
}

}  // namespace
}  // namespace quorvale
