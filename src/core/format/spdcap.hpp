// The SPD and CAP records: 891 unsigned 16-bit entries split into run-length coded byte streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/model/error.hpp"
#include "framing.hpp"

namespace quorvale {

inline constexpr std::size_t kTableRows = 9;
inline constexpr std::size_t kTableCols = 99;
inline constexpr std::size_t kTableSize = kTableRows * kTableCols;  // 891

using LookupTable = std::array<double, kTableSize>;

// Whole payload, tag included; errors carry no offset.
[[nodiscard]] Result<LookupTable> decode_spdcap(std::span<const std::uint8_t> payload, bool speeds);
Bytes encode_spdcap(const LookupTable& values, bool speeds);

struct RleDecoded {
    std::array<std::uint8_t, kTableSize> bytes;
    std::size_t consumed;  // slice bytes the stream took
};
// `slice` starts at the first header byte; offsets in details count from there.
[[nodiscard]] Result<RleDecoded> decode_rle(std::span<const std::uint8_t> slice, std::size_t start);
Bytes encode_rle(std::span<const std::uint8_t, kTableSize> bytes);

}  // namespace quorvale
