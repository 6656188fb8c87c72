// A column of texts: the bytes of all its texts back to back in one buffer, and where each row's
// text starts and ends (n + 1 offsets, the first 0).  A million short texts cost their bytes and
// eight more each, with no heap block per text, and a decoder fills the column by copying the
// bytes straight in.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>

#include "buffer.hpp"

namespace quorvale {

// Both buffers of a column given away by StringColumn::release: whoever holds them frees each
// with its free_fn.  `offsets` holds rows + 1 values, the first 0; together they are an Arrow
// large_string array (64-bit offsets, UTF-8 bytes) as they stand.
struct ReleasedTexts {
    ReleasedBuffer bytes;
    ReleasedBuffer offsets;
};

class StringColumn {
  public:
    // Yields each row's text as a view into the column.
    class iterator {
      public:
        using iterator_concept = std::forward_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string_view;
        using reference = std::string_view;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        std::string_view operator*() const {
            return {bytes_ + offset_[0], static_cast<std::size_t>(offset_[1] - offset_[0])};
        }
        iterator& operator++() {
            ++offset_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.offset_ == b.offset_;
        }

      private:
        friend class StringColumn;
        iterator(const char* bytes, const std::uint64_t* offset) : bytes_(bytes), offset_(offset) {}

        const char* bytes_ = nullptr;
        const std::uint64_t* offset_ =
            nullptr;  // where the row's text starts; the next one ends it
    };
    using const_iterator = iterator;
    using value_type = std::string_view;
    using size_type = std::size_t;

    StringColumn() = default;
    StringColumn(std::initializer_list<std::string_view> texts) { assign(texts); }
    template <std::ranges::input_range R>
        requires(!std::same_as<std::remove_cvref_t<R>, StringColumn> &&
                 std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>)
    explicit StringColumn(R&& texts) {
        assign(texts);
    }

    // A column made of buffers filled elsewhere: `offsets` holds rows + 1 values, the first 0,
    // none smaller than the one before, the last the size of `bytes` (or is empty: no rows, and
    // then `bytes` is empty too).  The caller vouches for this; nothing is checked.
    static StringColumn from_parts(PodVector<char> bytes, PodVector<std::uint64_t> offsets) {
        StringColumn column;
        column.bytes_ = std::move(bytes);
        column.offsets_ = std::move(offsets);
        return column;
    }

    std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    bool empty() const { return size() == 0; }
    // The bytes of all texts together.
    std::size_t text_bytes() const { return bytes_.size(); }
    const char* bytes() const { return bytes_.data(); }
    // Where each text starts, then where the last one ends: rows + 1 values, or none at all for
    // a column that never held a row.
    std::span<const std::uint64_t> offsets() const { return offsets_.span(); }

    std::string_view operator[](std::size_t i) const {
        return {bytes_.data() + offsets_[i],
                static_cast<std::size_t>(offsets_[i + 1] - offsets_[i])};
    }
    iterator begin() const { return {bytes_.data(), offsets_.data()}; }
    iterator end() const { return {bytes_.data(), offsets_.data() + size()}; }

    void reserve(std::size_t rows, std::size_t bytes) {
        offsets_.reserve(rows + 1);
        bytes_.reserve(bytes);
    }
    // The same, and the offsets' leading 0: append_copying<true> may then add rows up to `rows`
    // in all without a test of the room for their offsets.
    void reserve_rows(std::size_t rows, std::size_t bytes) {
        reserve(rows, bytes);
        if (offsets_.empty()) offsets_.push_back(0);
    }
    // `text` must not point into this column: growing it may move its bytes.
    void push_back(std::string_view text) {
        char* out = append(text.size());
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
    }
    void push_back_empty() {
        if (offsets_.empty()) offsets_.push_back(0);
        offsets_.push_back(bytes_.size());
    }
    // Adds a row of `count` bytes and returns where they go; the caller fills them before the
    // column is used again.  Never null, even for no bytes, so it may be handed to memcpy.
    char* append(std::size_t count) {
        const std::size_t used = bytes_.size();
        if (bytes_.capacity() - used < count || bytes_.capacity() == 0) grow(used + count);
        bytes_.resize(used + count);
        if (offsets_.empty()) offsets_.push_back(0);
        offsets_.push_back(used + count);
        return bytes_.data() + used;
    }
    // Keeps the first `rows` rows (no more than it has) and drops the others.
    void truncate(std::size_t rows) {
        if (rows >= size()) return;
        bytes_.resize(offsets_[rows]);
        offsets_.resize(rows + 1);
    }
    // Adds a row of `count` bytes copied from `from`, moving `copied` bytes (at least `count`,
    // all readable) so that a short text takes a few fixed-size moves: the bytes past the row's
    // are overwritten by the next row.  The sizes are set before the copy, whose bytes could
    // otherwise be taken to change them.
    // `RowsReserved`: the room for the row's offset was taken by reserve_rows.
    template <bool RowsReserved = false>
    [[gnu::always_inline]] void append_copying(const void* from, std::size_t count,
                                               std::size_t copied) {
        // One test for both: room for the bytes, and for an offset after the leading 0 (an empty
        // column wraps round to the slow path).
        if (bytes_.capacity() - bytes_.size() < copied ||
            (!RowsReserved && offsets_.size() - 1 >= offsets_.capacity() - 1)) [[unlikely]] {
            make_room(copied);
        }
        const std::size_t used = bytes_.size();
        const std::size_t rows = offsets_.size();
        char* const out = bytes_.data() + used;
        offsets_.data()[rows] = used + count;
        offsets_.resize_within_capacity(rows + 1);
        bytes_.resize_within_capacity(used + count);
        std::memcpy(out, from, copied);
    }
    // Adds two rows of at most 16 bytes each, copying 16 bytes (all readable) from each of `a`
    // and `b`: the second's copy overwrites what the first's moved past its bytes.  The room for
    // the rows' offsets was taken by reserve_rows.
    [[gnu::always_inline]] void append_two_short(const void* a, std::size_t a_count, const void* b,
                                                 std::size_t b_count) {
        if (bytes_.capacity() - bytes_.size() < 32) [[unlikely]]
            make_room(32);
        const std::size_t used = bytes_.size();
        const std::size_t rows = offsets_.size();
        char* const out = bytes_.data() + used;
        std::uint64_t* const offsets = offsets_.data() + rows;
        offsets[0] = used + a_count;
        offsets[1] = used + a_count + b_count;
        offsets_.resize_within_capacity(rows + 2);
        bytes_.resize_within_capacity(used + a_count + b_count);
        std::memcpy(out, a, 16);
        std::memcpy(out + a_count, b, 16);
    }
    // Drops every row, keeping the memory.
    void clear() {
        bytes_.clear();
        offsets_.clear();
    }

    // Gives both buffers away, the offsets always with their leading 0, and leaves the column
    // empty.  Neither pointer is null.
    ReleasedTexts release() {
        if (offsets_.empty()) offsets_.push_back(0);
        return ReleasedTexts{bytes_.release(), offsets_.release()};
    }

    friend bool operator==(const StringColumn& a, const StringColumn& b) {
        return a.size() == b.size() && a.text_bytes() == b.text_bytes() &&
               (a.empty() || same_bytes(a.offsets_.data(), b.offsets_.data(),
                                        a.offsets_.size() * sizeof(std::uint64_t))) &&
               same_bytes(a.bytes_.data(), b.bytes_.data(), a.text_bytes());
    }

  private:
    template <class R>
    void assign(const R& texts) {
        if constexpr (std::ranges::sized_range<R>) offsets_.reserve(std::ranges::size(texts) + 1);
        for (auto&& text : texts) push_back(std::string_view(text));
    }
    [[gnu::noinline]] void make_room(std::size_t copied) {
        if (offsets_.empty()) offsets_.push_back(0);
        if (offsets_.size() == offsets_.capacity()) {
            offsets_.reserve(std::max<std::size_t>(8, 2 * offsets_.capacity()));
        }
        if (bytes_.capacity() - bytes_.size() < copied) grow(bytes_.size() + copied);
    }
    void grow(std::size_t wanted) {
        bytes_.reserve(std::max({wanted, 2 * bytes_.capacity(), std::size_t{64}}));
    }
    static bool same_bytes(const void* a, const void* b, std::size_t count) {
        return count == 0 || std::memcmp(a, b, count) == 0;
    }

    PodVector<char> bytes_;
    // 64 bits: a column of up to 2^32 rows of 255 bytes outgrows 32-bit offsets.  Empty, or a
    // leading 0 and then where each row's text ends.
    PodVector<std::uint64_t> offsets_;
};

}  // namespace quorvale
