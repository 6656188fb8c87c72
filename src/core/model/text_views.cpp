/*
 * Reads, hands over and builds 16-byte text views. A column finds a text in its view or through
 * the block table, while a piece appends rows to view memory it does not own and gathers long
 * texts in its own buffer. A piece needs start before any append, as that sets where views go and
 * which block number long ones carry.
 */
#include "text_views.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/format/byte_order.hpp"

namespace quorvale {

TextViews TextViews::from_parts(PodVector<std::uint8_t> views, PodVector<char> bytes,
                                std::vector<std::uint64_t> block_starts,
                                std::vector<std::uint64_t> block_sizes) {
    TextViews column;
    column.views_ = std::move(views);
    column.bytes_ = std::move(bytes);
    column.block_starts_ = std::move(block_starts);
    column.block_sizes_ = std::move(block_sizes);
    return column;
}

std::string_view TextViews::operator[](std::size_t i) const {
    // The length, the block and the offset are the view's 32-bit words 0, 2 and 3, in the
    // host's order as Arrow has them.
    const std::uint8_t* view = views_.data() + kViewBytes * i;
    const auto size = load_host<std::uint32_t>(view, 0);
    if (size <= kInline) return {reinterpret_cast<const char*>(view + 4), size};
    const auto block = load_host<std::uint32_t>(view, 2);
    const auto offset = load_host<std::uint32_t>(view, 3);
    return {bytes_.data() + block_starts_[block] + offset, size};
}

ReleasedViews TextViews::release() {
    ReleasedViews out;
    out.views = views_.release();
    out.bytes = bytes_.release();
    out.block_starts = std::move(block_starts_);
    out.block_sizes = std::move(block_sizes_);
    // A moved-from vector is valid but its contents are unspecified, so clearing makes sure the
    // column ends up empty.
    block_starts_.clear();
    block_sizes_.clear();
    return out;
}

void TextViewsPiece::push_back(std::string_view text) {
    if (text.size() > TextViews::kInline) {
        put_long(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        return;
    }
    std::uint8_t* const view = next_view();
    store_host(view, 0, static_cast<std::uint32_t>(text.size()));
    std::memset(view + 4, 0, TextViews::kInline);
    // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(view + 4, text.data(), text.size());
}

void TextViewsPiece::put_long(const std::uint8_t* from, std::size_t count) {
    const std::size_t used = bytes_.size();
    // Growth at least doubles the capacity, which keeps repeated appends cheap: with 64 bytes
    // full, a 20-byte text asks for max(84, 128, 64) = 128.
    if (bytes_.capacity() - used < count) {
        bytes_.reserve(std::max({used + count, 2 * bytes_.capacity(), std::size_t{64}}));
    }
    bytes_.resize(used + count);
    std::memcpy(bytes_.data() + used, from, count);
    std::uint8_t* const view = next_view();
    store_host(view, 0, static_cast<std::uint32_t>(count));
    std::memcpy(view + 4, from, 4);  // the text's first bytes, as they are
    store_host(view, 2, block_);
    store_host(view, 3, static_cast<std::uint32_t>(used));
}

void TextViewsPiece::truncate(std::size_t rows) {
    if (rows >= rows_) return;
    // The long texts lie in row order: the bytes go back to where the first dropped one starts.
    for (std::size_t i = rows; i < rows_; ++i) {
        const std::uint8_t* const view = views_ + TextViews::kViewBytes * i;
        if (load_host<std::uint32_t>(view, 0) > TextViews::kInline) {
            // A long text's offset equals the byte count before it was added, so dropping one at
            // offset 40 leaves 40 bytes.
            bytes_.resize(load_host<std::uint32_t>(view, 3));
            break;
        }
    }
    rows_ = rows;
}

}  // namespace quorvale
