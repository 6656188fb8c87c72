// Columns laid out as Arrow lays them out, owned by the test, with views over them in chunks of
// chosen sizes: the input of the column scans and of the columnar writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/column_view.hpp"

namespace quorvale::column_test {

// Owns the buffers the views point into; every buffer lives as long as the store.
class Store {
  public:
    template <class T>
    const T* keep(std::vector<T> values) {
        auto& bytes = buffers_.emplace_back(values.size() * sizeof(T) + 1);
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size() * sizeof(T));
        return reinterpret_cast<const T*>(bytes.data());
    }
    const char* keep_text(std::string_view text) {
        auto& bytes = buffers_.emplace_back(text.begin(), text.end());
        bytes.push_back(0);
        return reinterpret_cast<const char*>(bytes.data());
    }

  private:
    // Each buffer its own allocation, aligned for any element type as Arrow buffers are.
    std::deque<std::vector<std::uint8_t>> buffers_;
};

// Splits `rows` rows into chunks of these sizes (the last one takes the rest).
inline std::vector<std::uint64_t> chunk_sizes(std::uint64_t rows,
                                              std::vector<std::uint64_t> sizes) {
    std::vector<std::uint64_t> out;
    std::uint64_t used = 0;
    for (std::uint64_t size : sizes) {
        if (used + size > rows) break;
        out.push_back(size);
        used += size;
    }
    out.push_back(rows - used);
    return out;
}

// A column of numbers of type T, chunked as `sizes` says; each chunk starts `offset` elements
// into a buffer of its own, behind values that are not the column's.
template <class T>
ColumnView numbers(Store& store, NumberType type, const std::vector<T>& values,
                   std::vector<std::uint64_t> sizes = {}, std::uint64_t offset = 3) {
    ColumnView view;
    std::uint64_t start = 0;
    for (std::uint64_t size : chunk_sizes(values.size(), std::move(sizes))) {
        std::vector<T> buffer(offset, T{99});
        buffer.insert(buffer.end(), values.begin() + static_cast<std::ptrdiff_t>(start),
                      values.begin() + static_cast<std::ptrdiff_t>(start + size));
        ColumnChunk chunk;
        chunk.type = type;
        chunk.values = store.keep(std::move(buffer));
        chunk.offset = offset;
        chunk.length = size;
        view.add(chunk);
        start += size;
    }
    return view;
}

inline ColumnView doubles(Store& store, const std::vector<double>& values,
                          std::vector<std::uint64_t> sizes = {}) {
    return numbers(store, NumberType::float64, values, std::move(sizes));
}

inline ColumnView int32s(Store& store, const std::vector<std::int32_t>& values,
                         std::vector<std::uint64_t> sizes = {}) {
    return numbers(store, NumberType::int32, values, std::move(sizes));
}

// The buffers of texts in a layout; the bytes do not start at the start of the data buffer.
inline TextBuffers text_buffers(Store& store, TextLayout layout,
                                const std::vector<std::string>& texts) {
    TextBuffers out;
    out.layout = layout;
    if (layout == TextLayout::views) {
        std::vector<std::uint8_t> views(16 * texts.size());
        std::string data = "padding";
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string& text = texts[i];
            const auto length = static_cast<std::int32_t>(text.size());
            std::uint8_t* view = views.data() + 16 * i;
            std::memcpy(view, &length, 4);
            if (text.size() <= 12) {
                std::memcpy(view + 4, text.data(), text.size());
            } else {
                const std::int32_t where[2] = {0, static_cast<std::int32_t>(data.size())};
                std::memcpy(view + 4, text.data(), 4);
                std::memcpy(view + 8, where, 8);
                data += text;
            }
        }
        out.index = store.keep(std::move(views));
        const char* data_buffer = store.keep_text(data);
        out.buffers = {store.keep(std::vector<const char*>{data_buffer}), 1};
        out.buffer_sizes = {
            store.keep(std::vector<std::int64_t>{static_cast<std::int64_t>(data.size())}), 1};
        return out;
    }
    std::string data = "pad";  // the texts do not start at offset 0
    std::vector<std::int64_t> offsets{static_cast<std::int64_t>(data.size())};
    for (const std::string& text : texts) {
        data += text;
        offsets.push_back(static_cast<std::int64_t>(data.size()));
    }
    if (layout == TextLayout::offsets32) {
        out.index = store.keep(std::vector<std::int32_t>(offsets.begin(), offsets.end()));
    } else {
        out.index = store.keep(std::move(offsets));
    }
    out.data = store.keep_text(data);
    return out;
}

inline ColumnView texts(Store& store, TextLayout layout, const std::vector<std::string>& values,
                        std::vector<std::uint64_t> sizes = {}) {
    ColumnView view;
    std::uint64_t start = 0;
    for (std::uint64_t size : chunk_sizes(values.size(), std::move(sizes))) {
        // One text ahead of the chunk's own, which an offset of 1 steps over.
        std::vector<std::string> chunk_texts{"ahead"};
        chunk_texts.insert(chunk_texts.end(), values.begin() + static_cast<std::ptrdiff_t>(start),
                           values.begin() + static_cast<std::ptrdiff_t>(start + size));
        ColumnChunk chunk;
        chunk.form = ChunkForm::texts;
        chunk.texts = text_buffers(store, layout, chunk_texts);
        chunk.offset = 1;
        chunk.length = size;
        view.add(chunk);
        start += size;
    }
    return view;
}

// The texts as a dictionary of `entries` (in that layout) and indices of type T into it.
template <class T>
ColumnView dictionary(Store& store, NumberType index_type, TextLayout layout,
                      const std::vector<std::string>& entries, const std::vector<T>& indices) {
    std::vector<std::string> with_first{"unused entry"};
    with_first.insert(with_first.end(), entries.begin(), entries.end());
    ColumnChunk chunk;
    chunk.form = ChunkForm::dictionary;
    chunk.type = index_type;
    chunk.values = store.keep(indices);
    chunk.length = indices.size();
    chunk.texts = text_buffers(store, layout, with_first);
    chunk.dictionary_offset = 1;
    chunk.dictionary_length = entries.size();
    ColumnView view;
    view.add(chunk);
    return view;
}

}  // namespace quorvale::column_test
