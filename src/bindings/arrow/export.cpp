#include "export.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/format/byte_order.hpp"
#include "core/format/text.hpp"
#include "core/io/cores.hpp"
#include "core/io/parallel.hpp"
#include "core/model/page_pool.hpp"

namespace quorvale::arrow {
namespace {

const char* format_of(ColumnType type) {
    switch (type) {
        case ColumnType::int32:
            return "i";
        case ColumnType::float64:
            return "g";
        case ColumnType::large_string:
            return "U";
        case ColumnType::string_view:
            return "vu";
    }
    return "g";
}

void append_int32(std::string& out, std::int32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);  // native byte order, as the metadata format asks
    out.append(bytes, 4);
}

// The field metadata of a text column: the one pair "max_size" -> its decimal value.
std::string max_size_metadata(std::uint16_t max_size) {
    static constexpr std::string_view kKey = "max_size";
    std::string value;
    append_decimal(value, max_size);
    std::string out;
    append_int32(out, 1);
    append_int32(out, static_cast<std::int32_t>(kKey.size()));
    out.append(kKey);
    append_int32(out, static_cast<std::int32_t>(value.size()));
    out.append(value);
    return out;
}

// ---- schemas ----

// What one schema structure owns.  Each child has its own, so that a child moved out of its
// parent can be released apart.
struct SchemaPrivate {
    std::string format;
    std::string name;
    std::string metadata;  // empty: none
    std::unique_ptr<ArrowSchema[]> children;
    std::unique_ptr<ArrowSchema*[]> child_pointers;
    std::int64_t child_count = 0;  // children filled in

    SchemaPrivate() = default;
    SchemaPrivate(const SchemaPrivate&) = delete;
    SchemaPrivate& operator=(const SchemaPrivate&) = delete;
    // Releases the children that no consumer has taken.
    ~SchemaPrivate() {
        for (std::int64_t i = 0; i < child_count; ++i) {
            ArrowSchema* child = child_pointers[i];
            if (child->release != nullptr) child->release(child);
        }
    }
};

void release_schema(ArrowSchema* schema) {
    delete static_cast<SchemaPrivate*>(schema->private_data);
    schema->release = nullptr;
}

void fill_schema(ArrowSchema* out, std::unique_ptr<SchemaPrivate> own, std::int64_t flags) {
    out->format = own->format.c_str();
    out->name = own->name.c_str();
    out->metadata = own->metadata.empty() ? nullptr : own->metadata.data();
    out->flags = flags;
    out->n_children = own->child_count;
    out->children = own->child_count == 0 ? nullptr : own->child_pointers.get();
    out->dictionary = nullptr;
    out->release = &release_schema;
    out->private_data = own.release();
}

// ---- arrays ----

struct ArrayPrivate {
    std::shared_ptr<const ExportTable> table;  // keeps the buffers
    // The validity bitmap (none), then the values; string views end with their blocks of bytes
    // and the sizes of those blocks.
    std::vector<const void*> buffers;
    std::unique_ptr<ArrowArray[]> children;
    std::unique_ptr<ArrowArray*[]> child_pointers;
    std::int64_t child_count = 0;  // children filled in

    ArrayPrivate() = default;
    ArrayPrivate(const ArrayPrivate&) = delete;
    ArrayPrivate& operator=(const ArrayPrivate&) = delete;
    // Releases the children that no consumer has taken.
    ~ArrayPrivate() {
        for (std::int64_t i = 0; i < child_count; ++i) {
            ArrowArray* child = child_pointers[i];
            if (child->release != nullptr) child->release(child);
        }
    }
};

void release_array(ArrowArray* array) {
    delete static_cast<ArrayPrivate*>(array->private_data);
    array->release = nullptr;
}

void fill_array(ArrowArray* out, std::unique_ptr<ArrayPrivate> own, std::int64_t rows,
                std::int64_t buffer_count) {
    out->length = rows;
    out->null_count = 0;
    out->offset = 0;
    out->n_buffers = buffer_count;
    out->n_children = own->child_count;
    out->buffers = own->buffers.data();
    out->children = own->child_count == 0 ? nullptr : own->child_pointers.get();
    out->dictionary = nullptr;
    out->release = &release_array;
    out->private_data = own.release();
}

void export_column(const std::shared_ptr<const ExportTable>& table, const ExportColumn& column,
                   ArrowArray* out) {
    auto own = std::make_unique<ArrayPrivate>();
    own->table = table;
    own->buffers.push_back(nullptr);
    if (column.type == ColumnType::large_string) {
        own->buffers.push_back(column.offsets.data());
        own->buffers.push_back(column.values.data());
    } else if (column.type == ColumnType::string_view) {
        own->buffers.push_back(column.views.data());
        own->buffers.insert(own->buffers.end(), column.blocks.begin(), column.blocks.end());
        own->buffers.push_back(column.block_sizes.data());
    } else {
        own->buffers.push_back(column.values.data());
    }
    const auto buffer_count = static_cast<std::int64_t>(own->buffers.size());
    fill_array(out, std::move(own), table->rows, buffer_count);
}

// The one record batch: a struct array whose children are the columns.
void export_batch(const std::shared_ptr<const ExportTable>& table, ArrowArray* out) {
    auto own = std::make_unique<ArrayPrivate>();
    own->table = table;
    own->buffers.push_back(nullptr);
    const auto count = static_cast<std::int64_t>(table->columns.size());
    own->children = std::make_unique<ArrowArray[]>(table->columns.size());
    own->child_pointers = std::make_unique<ArrowArray*[]>(table->columns.size());
    for (std::int64_t i = 0; i < count; ++i) {
        own->child_pointers[i] = &own->children[i];
        // Counted as it goes, so that a failure part way releases exactly the children made.
        export_column(table, table->columns[static_cast<std::size_t>(i)], &own->children[i]);
        own->child_count = i + 1;
    }
    fill_array(out, std::move(own), table->rows, 1);
}

// ---- streams ----

struct StreamPrivate {
    std::shared_ptr<const ExportTable> table;
    bool batch_given = false;
    std::string last_error;
};

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto* own = static_cast<StreamPrivate*>(stream->private_data);
    if (export_schema(*own->table, out)) return 0;
    own->last_error = "out of memory while exporting a schema";
    return ENOMEM;
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* own = static_cast<StreamPrivate*>(stream->private_data);
    if (own->batch_given) {
        out->release = nullptr;  // the end of the stream
        return 0;
    }
    try {
        export_batch(own->table, out);
    } catch (const std::bad_alloc&) {
        own->last_error = "out of memory while exporting a record batch";
        return ENOMEM;
    }
    own->batch_given = true;
    return 0;
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
    auto* own = static_cast<StreamPrivate*>(stream->private_data);
    return own->last_error.empty() ? nullptr : own->last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
    delete static_cast<StreamPrivate*>(stream->private_data);
    stream->release = nullptr;
}

// ---- building tables ----

ExportColumn id_column(const char* name, IdColumn& ids) {
    ExportColumn column;
    column.name = name;
    column.type = ColumnType::int32;
    column.values = OwnedBuffer(ids.release());
    return column;
}

// Frees a released buffer however the function holding it ends, out of memory included.
struct HeldBuffer {
    ReleasedBuffer buffer;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    explicit HeldBuffer(ReleasedBuffer held) : buffer(held) {}
    ~HeldBuffer() {
        if (buffer.data != nullptr && buffer.free_fn != nullptr) buffer.free_fn(buffer.data);
    }
    // Gives back all but the first `bytes` bytes (the whole pages of them, for a buffer from the
    // page pool); a failure keeps them all.  Returns where the buffer now is.
    void* shrink(std::size_t bytes) {
        if (bytes == 0) return buffer.data;
        if (buffer.free_fn == &std::free) {
            if (void* smaller = std::realloc(buffer.data, bytes)) buffer.data = smaller;
        } else if (buffer.free_fn == &pages::free) {
            pages::shrink(buffer.data, bytes);
        }
        return buffer.data;
    }
    ReleasedBuffer release() { return std::exchange(buffer, ReleasedBuffer{}); }
};

// For a text of n bytes held in its view (n at most 12), the masks that keep its bytes of the
// eight bytes and then the four that start with it.
struct InlineMask {
    std::uint64_t low;
    std::uint32_t high;
};
constexpr std::array<InlineMask, 13> kInlineMasks = [] {
    std::array<InlineMask, 13> masks{};
    for (std::size_t n = 0; n <= 12; ++n) {
        masks[n].low = low_bytes_mask(n);
        masks[n].high = static_cast<std::uint32_t>(low_bytes_mask(n > 8 ? n - 8 : 0));
    }
    return masks;
}();

// A string_view column of the texts of a large_string one (which this takes): `rows` views
// pointing into the same bytes.  A view holds a text of up to 12 bytes itself; a longer one
// keeps its first 4 bytes and where the rest lies: a block and an offset in it, both 32 bits, so
// bytes beyond 2^31 start a new block (a part of the same bytes, not a copy).
//
// The views are made from the last row back, and the offsets already used are given back to
// the allocator a sixteenth at a time, so that the offsets and the views together never take
// much more than the views alone.  Where every text fits in its view the bytes are not needed
// either, and go back the same way.
void make_string_views(ExportColumn& column, HeldBuffer& held_offsets, HeldBuffer& held_bytes,
                       std::size_t rows) {
    constexpr std::size_t kInline = 12;
    constexpr std::uint64_t kBlockLimit = std::uint64_t{1} << 31;
    const auto* bytes = static_cast<const std::uint8_t*>(held_bytes.buffer.data);
    const auto* offsets = static_cast<const std::uint64_t*>(held_offsets.buffer.data);
    // The first row of each block, and where the block starts in the bytes.
    std::vector<std::size_t> block_rows{0};
    std::vector<std::uint64_t> block_starts{0};
    std::vector<std::uint64_t> block_ends{0};  // the end of the last long text placed in each
    if (offsets[rows] <= kBlockLimit - 1) {
        // One block, the common case: it ends with the last long text, found from the end.
        std::size_t last = rows;
        while (last > 0 && offsets[last] - offsets[last - 1] <= kInline) --last;
        block_ends[0] = last > 0 ? offsets[last] : 0;
    } else {
        for (std::size_t i = 0; i < rows; ++i) {
            if (offsets[i + 1] - offsets[i] <= kInline) continue;
            if (offsets[i + 1] - block_starts.back() > kBlockLimit - 1) {
                block_rows.push_back(i);
                block_starts.push_back(offsets[i]);
                block_ends.push_back(offsets[i]);
            }
            block_ends.back() = offsets[i + 1];
        }
    }
    const bool all_inline = block_rows.size() == 1 && block_ends[0] == 0;
    PodVector<std::uint8_t> views;
    views.resize(16 * rows);
    const std::size_t step = std::max<std::size_t>(rows / 16, std::size_t{1} << 16);
    std::size_t block = block_rows.size() - 1;
    for (std::size_t end = rows; end > 0;) {
        const std::size_t first = end > step ? end - step : 0;
        // The bytes held now end here; a text that starts kInline bytes before may be read as
        // whole words, the bytes past it masked off.
        const std::uint64_t readable = offsets[end];
        for (std::size_t i = end; i-- > first;) {
            std::uint8_t* view = views.data() + 16 * i;
            const std::uint64_t start = offsets[i];
            const std::uint64_t size = offsets[i + 1] - start;
            const auto length = static_cast<std::int32_t>(size);
            std::memcpy(view, &length, 4);
            if (size <= kInline) {
                if (start + kInline <= readable) {
                    // Eight bytes, then four, little-endian so that the bytes the masks keep are
                    // the text's first ones on every host.
                    const InlineMask& mask = kInlineMasks[size];
                    store_le64(view + 4, load_le64(bytes + start) & mask.low);
                    store_le32(view + 12, load_le32(bytes + start + 8) & mask.high);
                } else {
                    std::memset(view + 4, 0, 12);
                    if (size != 0) std::memcpy(view + 4, bytes + start, size);
                }
                continue;
            }
            while (i < block_rows[block]) --block;
            const auto index = static_cast<std::int32_t>(block);
            const auto offset = static_cast<std::int32_t>(start - block_starts[block]);
            std::memcpy(view + 4, bytes + start, 4);
            std::memcpy(view + 8, &index, 4);
            std::memcpy(view + 12, &offset, 4);
        }
        end = first;
        if (end > 0) {
            offsets = static_cast<const std::uint64_t*>(
                held_offsets.shrink((end + 1) * sizeof(std::uint64_t)));
            if (all_inline) {
                bytes = static_cast<const std::uint8_t*>(
                    held_bytes.shrink(static_cast<std::size_t>(offsets[end])));
            }
        }
    }
    if (all_inline) {
        // One empty block remains, at an address of its own.
        static constexpr std::uint8_t kNoBytes[1] = {0};
        column.values = OwnedBuffer();
        column.blocks.push_back(kNoBytes);
        column.block_sizes.push_back(0);
    } else {
        column.values = OwnedBuffer(held_bytes.release());
        for (std::size_t b = 0; b < block_rows.size(); ++b) {
            column.blocks.push_back(bytes + block_starts[b]);
            column.block_sizes.push_back(
                static_cast<std::int64_t>(block_ends[b] - block_starts[b]));
        }
    }
    column.views = OwnedBuffer(views.release());
    column.type = ColumnType::string_view;
}

void add_attribute_columns(ExportTable& out, Table& table, TextLayout layout, unsigned threads) {
    const std::size_t first = out.columns.size();
    // The texts to turn into views, held here until then: made once every buffer is taken over,
    // each column on a thread of its own.
    struct PendingViews {
        std::size_t column;
        HeldBuffer offsets{ReleasedBuffer{}};
        HeldBuffer bytes{ReleasedBuffer{}};
    };
    std::vector<std::unique_ptr<PendingViews>> to_view;
    to_view.reserve(table.columns().size());
    for (std::size_t i = 0; i < table.columns().size(); ++i) {
        const FieldDefinition& field = table.schema()[i];
        Column& values = table.columns()[i];
        ExportColumn column;
        column.name = field.name;
        if (NumericValues* numbers = values.numeric()) {
            column.type = ColumnType::float64;
            column.values = OwnedBuffer(numbers->release());
        } else {
            column.max_size = field.max_size;
            if (layout == TextLayout::string_view) {
                // Room first, so that nothing can fail between taking the texts and holding them.
                auto pending = std::make_unique<PendingViews>();
                pending->column = first + i;
                const ReleasedTexts texts = values.strings()->release();
                pending->offsets.buffer = texts.offsets;
                pending->bytes.buffer = texts.bytes;
                to_view.push_back(std::move(pending));
            } else {
                const ReleasedTexts texts = values.strings()->release();
                column.type = ColumnType::large_string;
                column.values = OwnedBuffer(texts.bytes);
                column.offsets = OwnedBuffer(texts.offsets);
            }
        }
        out.columns.push_back(std::move(column));
    }
    const auto rows = static_cast<std::size_t>(out.rows);
    run_tasks(thread_count(threads), to_view.size(), [&](std::size_t k) {
        PendingViews& pending = *to_view[k];
        make_string_views(out.columns[pending.column], pending.offsets, pending.bytes, rows);
    });
}

}  // namespace

std::shared_ptr<const ExportTable> export_nodes(NodeTable& nodes, TextLayout layout,
                                                unsigned threads) {
    auto out = std::make_shared<ExportTable>();
    out->rows = static_cast<std::int64_t>(nodes.ids.size());
    out->columns.push_back(id_column("N", nodes.ids));
    add_attribute_columns(*out, nodes.table, layout, threads);
    return out;
}

std::shared_ptr<const ExportTable> export_links(LinkTable& links, TextLayout layout,
                                                unsigned threads) {
    auto out = std::make_shared<ExportTable>();
    out->rows = static_cast<std::int64_t>(links.a.size());
    out->columns.push_back(id_column("A", links.a));
    out->columns.push_back(id_column("B", links.b));
    add_attribute_columns(*out, links.table, layout, threads);
    return out;
}

bool export_schema(const ExportTable& table, ArrowSchema* out) {
    try {
        auto own = std::make_unique<SchemaPrivate>();
        own->format = "+s";
        const std::size_t count = table.columns.size();
        own->children = std::make_unique<ArrowSchema[]>(count);
        own->child_pointers = std::make_unique<ArrowSchema*[]>(count);
        for (std::size_t i = 0; i < count; ++i) {
            const ExportColumn& column = table.columns[i];
            auto child = std::make_unique<SchemaPrivate>();
            child->format = format_of(column.type);
            child->name = column.name;
            if (column.max_size) child->metadata = max_size_metadata(*column.max_size);
            own->child_pointers[i] = &own->children[i];
            // No nulls: no column is nullable.
            fill_schema(&own->children[i], std::move(child), 0);
            own->child_count = static_cast<std::int64_t>(i + 1);
        }
        fill_schema(out, std::move(own), 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool export_stream(std::shared_ptr<const ExportTable> table, ArrowArrayStream* out) {
    try {
        auto own = std::make_unique<StreamPrivate>();
        own->table = std::move(table);
        out->get_schema = &stream_get_schema;
        out->get_next = &stream_get_next;
        out->get_last_error = &stream_get_last_error;
        out->release = &stream_release;
        out->private_data = own.release();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace quorvale::arrow
