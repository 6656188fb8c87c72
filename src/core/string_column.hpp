// A column of texts: the bytes of all its texts back to back in one buffer, and where each row's
// text ends.  A million short texts cost their bytes and eight more each, with no heap block
// per text, and a decoder fills the column by copying the bytes straight in.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <string_view>
#include <type_traits>

#include "buffer.hpp"

namespace quorvale {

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
            return {bytes_ + start_, static_cast<std::size_t>(*end_ - start_)};
        }
        iterator& operator++() {
            start_ = *end_++;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.end_ == b.end_; }

      private:
        friend class StringColumn;
        iterator(const char* bytes, const std::uint64_t* end) : bytes_(bytes), end_(end) {}

        const char* bytes_ = nullptr;
        const std::uint64_t* end_ = nullptr;
        std::uint64_t start_ = 0;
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

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The bytes of all texts together.
    std::size_t text_bytes() const { return bytes_.size(); }

    std::string_view operator[](std::size_t i) const {
        const std::uint64_t start = i == 0 ? 0 : ends_[i - 1];
        return {bytes_.data() + start, static_cast<std::size_t>(ends_[i] - start)};
    }
    iterator begin() const { return {bytes_.data(), ends_.data()}; }
    iterator end() const { return {bytes_.data(), ends_.data() + ends_.size()}; }

    void reserve(std::size_t rows, std::size_t bytes) {
        ends_.reserve(rows);
        bytes_.reserve(bytes);
    }
    // `text` must not point into this column: growing it may move its bytes.
    void push_back(std::string_view text) {
        char* out = append(text.size());
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
    }
    // Drops every row and keeps the room.
    void clear() {
        bytes_.clear();
        ends_.clear();
    }
    void push_back_empty() { ends_.push_back(bytes_.size()); }
    // Adds a row of `count` bytes and returns where they go; the caller fills them before the
    // column is used again.  Never null, even for no bytes, so it may be handed to memcpy.
    char* append(std::size_t count) {
        const std::size_t used = bytes_.size();
        if (bytes_.capacity() - used < count || bytes_.capacity() == 0) grow(used + count);
        bytes_.resize(used + count);
        ends_.push_back(used + count);
        return bytes_.data() + used;
    }

    friend bool operator==(const StringColumn& a, const StringColumn& b) {
        return a.size() == b.size() && a.text_bytes() == b.text_bytes() &&
               same_bytes(a.ends_.data(), b.ends_.data(), a.size() * sizeof(std::uint64_t)) &&
               same_bytes(a.bytes_.data(), b.bytes_.data(), a.text_bytes());
    }

  private:
    template <class R>
    void assign(const R& texts) {
        if constexpr (std::ranges::sized_range<R>) ends_.reserve(std::ranges::size(texts));
        for (auto&& text : texts) push_back(std::string_view(text));
    }
    void grow(std::size_t wanted) {
        bytes_.reserve(std::max({wanted, 2 * bytes_.capacity(), std::size_t{64}}));
    }
    static bool same_bytes(const void* a, const void* b, std::size_t count) {
        return count == 0 || std::memcmp(a, b, count) == 0;
    }

    PodVector<char> bytes_;
    // 64 bits: a column of up to 2^32 rows of 255 bytes outgrows 32-bit offsets.
    PodVector<std::uint64_t> ends_;
};

}  // namespace quorvale
