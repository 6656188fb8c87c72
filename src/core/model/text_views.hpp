// A column of texts as Arrow string views, the layout polars keeps texts in: 16 bytes a row, the
// text's length first.  A text of up to 12 bytes is held in its view; a longer one keeps its
// first 4 bytes, the number of the block of bytes that holds it and its offset in that block
// (32 bits each, in the host's order).  The blocks lie back to back in one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "string_column.hpp"

namespace quorvale {

// Everything TextViews::release gives away: whoever holds the two buffers frees each with its
// free_fn.  Block b is the block_sizes[b] bytes at block_starts[b] in `bytes`.
struct ReleasedViews {
    ReleasedBuffer views;
    ReleasedBuffer bytes;
    std::vector<std::uint64_t> block_starts;
    std::vector<std::uint64_t> block_sizes;
};

class TextViews {
  public:
    static constexpr std::size_t kViewBytes = 16;
    static constexpr std::size_t kInline = 12;  // the longest text a view holds itself

    TextViews() = default;
    // Views filled elsewhere, kViewBytes a row, whose long texts lie in the blocks given (each
    // below 2^31 bytes, within `bytes`).  The caller vouches for this; nothing is checked.
    static TextViews from_parts(PodVector<std::uint8_t> views, PodVector<char> bytes,
                                std::vector<std::uint64_t> block_starts,
                                std::vector<std::uint64_t> block_sizes);

    std::size_t size() const { return views_.size() / kViewBytes; }
    std::string_view operator[](std::size_t i) const;

    // Gives the buffers away and leaves the column empty.  Neither pointer is null.
    ReleasedViews release();

  private:
    PodVector<std::uint8_t> views_;
    PodVector<char> bytes_;
    std::vector<std::uint64_t> block_starts_;
    std::vector<std::uint64_t> block_sizes_;
};

// Writes the views of the first `rows` texts of `texts` to `out` (kViewBytes a row), the long
// ones pointing into block `block`, which is to hold the bytes of `texts` as they are.  Returns
// whether any text is long, that is whether the block is needed at all.
bool write_text_views(const StringColumn& texts, std::size_t rows, std::uint8_t* out,
                      std::uint32_t block);

}  // namespace quorvale
