/*
 * Hands node and link tables to Arrow consumers through the C data interface, without copying
 * column values. export_nodes and export_links take the buffers out of a table into a shared
 * ExportTable, and export_stream wraps that in a stream that yields one schema per request and a
 * single record batch. Each structure handed out points into a private object on the heap, which
 * its release callback deletes. Arrays hold a shared reference to the ExportTable, so the buffers
 * last until the stream, the batch and any column moved out of it are all released.
 */
#include "export.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/format/text.hpp"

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
    // Reached only by a value that matches no case above.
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
            // A consumer that moved a child out has set release to null in this slot, so skipping
            // it avoids freeing the child twice. The others free their own private objects here,
            // while the children array still exists; members are destroyed only after this body.
            if (child->release != nullptr) child->release(child);
        }
    }
};

// Frees what the structure points to, not the structure itself, whose memory belongs to the caller
// or to the parent's children array. The null release marks it as done.
void release_schema(ArrowSchema* schema) {
    delete static_cast<SchemaPrivate*>(schema->private_data);
    schema->release = nullptr;
}

// Takes ownership of `own` and fills `out` with pointers into it. They stay valid because the
// SchemaPrivate object stays at its heap address until release, so its strings must not be changed
// after this call.
void fill_schema(ArrowSchema* out, std::unique_ptr<SchemaPrivate> own, std::int64_t flags) {
    out->format = own->format.c_str();
    out->name = own->name.c_str();
    out->metadata = own->metadata.empty() ? nullptr : own->metadata.data();
    out->flags = flags;
    out->n_children = own->child_count;
    out->children = own->child_count == 0 ? nullptr : own->child_pointers.get();
    out->dictionary = nullptr;
    out->release = &release_schema;
    // Last, because the lines above still read through `own`; from here on only the release
    // callback frees the object.
    out->private_data = own.release();
}

// ---- arrays ----

struct ArrayPrivate {
    // Every array, child or parent, has its own reference, so a column moved out of the batch
    // keeps the buffers alive after batch and stream are gone. The reference count is atomic,
    // which suits release callbacks that run on any thread.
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

// The null count is a fixed 0, which is what lets callers pass a null validity bitmap as the first
// buffer. `buffer_count` must equal the size of own->buffers.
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

// Buffer order follows the Arrow layout of each type. Numbers give 2 buffers (validity, values),
// large strings 3 (validity, offsets, bytes), and string views 3 plus one per block: with two
// blocks, validity, views, block 0, block 1 and the sizes make 5.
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
    // Counted before the call, since `own` may already be moved from by the time another argument
    // of the same call is evaluated.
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
    // A struct array has no values of its own, so its only buffer is the null validity bitmap.
    fill_array(out, std::move(own), table->rows, 1);
}

// ---- streams ----

struct StreamPrivate {
    std::shared_ptr<const ExportTable> table;
    bool batch_given = false;
    std::string last_error;
};

// Builds a new schema on each call, so a consumer may ask again, before or after taking the batch,
// and releases each one separately.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto* own = static_cast<StreamPrivate*>(stream->private_data);
    if (export_schema(*own->table, out)) return 0;
    own->last_error = "out of memory while exporting a schema";
    return ENOMEM;
}

// The first successful call yields the whole table, even one of zero rows; each later call reports
// the end with a null release and returns 0.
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
    // Set only once the batch is complete, so that a call after a failed one tries again instead
    // of reporting the end of the stream.
    own->batch_given = true;
    return 0;
}

// Null until a callback has failed. The text belongs to the stream, so the pointer must not be
// used after the stream is released.
const char* stream_get_last_error(ArrowArrayStream* stream) {
    auto* own = static_cast<StreamPrivate*>(stream->private_data);
    return own->last_error.empty() ? nullptr : own->last_error.c_str();
}

// Drops only the stream's reference to the table; a batch already handed out has its own and stays
// usable.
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

// A string_view column of texts read as views: their views, and their blocks of bytes, which lie
// in one buffer.  Where every text is held in its view, one empty block remains, at an address
// of its own.
void take_text_views(ExportColumn& column, TextViews& texts) {
    static constexpr std::uint8_t kNoBytes[1] = {0};
    ReleasedViews released = texts.release();
    column.type = ColumnType::string_view;
    column.views = OwnedBuffer(released.views);
    column.values = OwnedBuffer(released.bytes);
    const auto* bytes = static_cast<const std::uint8_t*>(column.values.data());
    // Also true for an empty list of blocks, so a column without any blocks gets the single empty
    // one too.
    const bool all_inline = std::all_of(released.block_sizes.begin(), released.block_sizes.end(),
                                        [](std::uint64_t size) { return size == 0; });
    if (all_inline) {
        column.values = OwnedBuffer();
        column.blocks.push_back(kNoBytes);
        column.block_sizes.push_back(0);
        return;
    }
    column.blocks.reserve(released.block_sizes.size());
    column.block_sizes.reserve(released.block_sizes.size());
    for (std::size_t b = 0; b < released.block_sizes.size(); ++b) {
        const std::uint64_t size = released.block_sizes[b];
        // An empty block keeps its slot, because a view names its block by index: for sizes 0 and
        // 40, dropping the first would turn block 1 into block 0. kNoBytes is static, so its
        // address outlives every table.
        column.blocks.push_back(size == 0 ? kNoBytes : bytes + released.block_starts[b]);
        column.block_sizes.push_back(static_cast<std::int64_t>(size));
    }
}

// Moves the storage of each attribute column into `out`, after the id columns already there.
// Schema and columns are matched by position, so both must have the same order. Only text columns
// get a max_size, which export_schema later turns into field metadata.
void add_attribute_columns(ExportTable& out, Table& table) {
    for (std::size_t i = 0; i < table.columns().size(); ++i) {
        const FieldDefinition& field = table.schema()[i];
        Column& values = table.columns()[i];
        ExportColumn column;
        column.name = field.name;
        if (NumericValues* numbers = values.numeric()) {
            column.type = ColumnType::float64;
            column.values = OwnedBuffer(numbers->release());
        } else if (TextViews* views = values.text_views()) {
            column.max_size = field.max_size;
            take_text_views(column, *views);
        } else {
            column.max_size = field.max_size;
            const ReleasedTexts texts = values.strings()->release();
            column.type = ColumnType::large_string;
            column.values = OwnedBuffer(texts.bytes);
            column.offsets = OwnedBuffer(texts.offsets);
        }
        out.columns.push_back(std::move(column));
    }
}

}  // namespace

std::shared_ptr<const ExportTable> export_nodes(NodeTable& nodes) {
    auto out = std::make_shared<ExportTable>();
    // Taken before id_column releases the ids. This one count becomes the length of the batch and
    // of every column, so each attribute column must hold as many values.
    out->rows = static_cast<std::int64_t>(nodes.ids.size());
    out->columns.push_back(id_column("N", nodes.ids));
    add_attribute_columns(*out, nodes.table);
    return out;
}

std::shared_ptr<const ExportTable> export_links(LinkTable& links) {
    auto out = std::make_shared<ExportTable>();
    // Counted from `a` alone, so `b` and the attribute columns must have the same length.
    out->rows = static_cast<std::int64_t>(links.a.size());
    out->columns.push_back(id_column("A", links.a));
    out->columns.push_back(id_column("B", links.b));
    add_attribute_columns(*out, links.table);
    return out;
}

// Describes the table as a struct whose fields are its columns, in the same order in which
// export_batch lays out the arrays. On failure it returns false with `out` unwritten, and the
// children finished so far are released by the destructor of `own`.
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
            // Raised only after the child is filled, so the destructor never reaches a slot whose
            // pointer is not set.
            own->child_count = static_cast<std::int64_t>(i + 1);
        }
        fill_schema(out, std::move(own), 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Only the first allocation can fail, and it comes before any write to `out`, so false means that
// `out` is untouched. The reference passed in is then dropped on return.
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
