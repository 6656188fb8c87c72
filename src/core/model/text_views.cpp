#include "text_views.hpp"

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
    block_starts_.clear();
    block_sizes_.clear();
    return out;
}

bool write_text_views(const StringColumn& texts, std::size_t rows, std::uint8_t* out,
                      std::uint32_t block) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(texts.bytes());
    const std::uint64_t* offsets = texts.offsets().data();
    // A short text that starts kInline bytes before the end may be read as whole words, the
    // bytes past it masked off.
    const std::uint64_t readable = texts.text_bytes();
    bool any_long = false;
    for (std::size_t i = 0; i < rows; ++i, out += TextViews::kViewBytes) {
        const std::uint64_t start = offsets[i];
        const std::uint64_t size = offsets[i + 1] - start;
        store_host(out, 0, static_cast<std::uint32_t>(size));
        if (size <= TextViews::kInline) [[likely]] {
            if (start + TextViews::kInline <= readable) [[likely]] {
                // Eight bytes, then four, little-endian so that the bytes the masks keep are the
                // text's first ones on every host.
                store_le64(out + 4, load_le64(bytes + start) & kTwoWordMasks.first[size]);
                store_le32(out + 12, load_le32(bytes + start + 8) &
                                         static_cast<std::uint32_t>(kTwoWordMasks.second[size]));
            } else {
                std::memset(out + 4, 0, TextViews::kInline);
                if (size != 0) std::memcpy(out + 4, bytes + start, size);
            }
            continue;
        }
        any_long = true;
        std::memcpy(out + 4, bytes + start, 4);  // the text's first bytes, as they are
        store_host(out, 2, block);
        store_host(out, 3, static_cast<std::uint32_t>(start));
    }
    return any_long;
}

}  // namespace quorvale
