// A column of texts as Arrow string views, the layout polars keeps texts in: 16 bytes a row, the
// text's length first.  A text of up to 12 bytes is held in its view; a longer one keeps its
// first 4 bytes, the number of the block of bytes that holds it and its offset in that block
// (32 bits each, in the host's order).  The blocks lie back to back in one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "core/format/byte_order.hpp"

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

// The views of one block of rows, written as its texts are decoded straight into the column's
// views, and the bytes of the block's long texts, which the column then holds as its block of
// bytes numbered `block`.  It takes texts the way a StringColumn does, so that the row decoder
// fills either.
class TextViewsPiece {
  public:
    // Starts over for rows whose views go to `views`, which has room for every row appended, and
    // whose long texts become block `block` of the column's bytes.
    void start(std::uint8_t* views, std::uint32_t block) {
        views_ = views;
        block_ = block;
        rows_ = 0;
        bytes_.clear();
    }
    std::size_t size() const { return rows_; }
    // The bytes of the long texts, as their views point into them: empty when every text is
    // held in its view.
    const PodVector<char>& long_bytes() const { return bytes_; }

    // Room for `bytes` bytes of long texts; the views have room for the rows already.
    void reserve_rows(std::size_t /*rows*/, std::size_t bytes) { bytes_.reserve(bytes); }
    void push_back(std::string_view text);
    void push_back_empty() {
        std::uint8_t* const view = next_view();
        std::memset(view, 0, TextViews::kViewBytes);
    }
    // Adds a row of `count` bytes at `from`, of which `copied` (16 at least) may be read.
    template <bool RowsReserved = false>
    [[gnu::always_inline]] void append_copying(const void* from, std::size_t count,
                                               std::size_t /*copied*/) {
        put(static_cast<const std::uint8_t*>(from), count);
    }
    // Adds two rows of at most 16 bytes each, 16 of which may be read at `a` and at `b`.
    [[gnu::always_inline]] void append_two_short(const void* a, std::size_t a_count, const void* b,
                                                 std::size_t b_count) {
        put(static_cast<const std::uint8_t*>(a), a_count);
        put(static_cast<const std::uint8_t*>(b), b_count);
    }
    // Keeps the first `rows` rows (no more than it has) and drops the others.
    void truncate(std::size_t rows);
    void clear() { start(nullptr, 0); }

  private:
    std::uint8_t* next_view() { return views_ + TextViews::kViewBytes * rows_++; }
    // A text of `count` bytes at `from`, 16 of which may be read.
    [[gnu::always_inline]] void put(const std::uint8_t* from, std::size_t count) {
        if (count > TextViews::kInline) [[unlikely]] {
            put_long(from, count);
            return;
        }
        // Eight bytes, then four, little-endian so that the bytes the masks keep are the text's
        // first ones on every host; the bytes past the text are zero.
        std::uint8_t* const view = next_view();
        store_host(view, 0, static_cast<std::uint32_t>(count));
        store_le64(view + 4, load_le64(from) & kTwoWordMasks.first[count]);
        store_le32(view + 12,
                   load_le32(from + 8) & static_cast<std::uint32_t>(kTwoWordMasks.second[count]));
    }
    void put_long(const std::uint8_t* from, std::size_t count);

    std::uint8_t* views_ = nullptr;
    std::uint32_t block_ = 0;
    std::size_t rows_ = 0;
    PodVector<char> bytes_;
};

}  // namespace quorvale
