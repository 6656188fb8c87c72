// Tables of core columns handed to Arrow consumers through the C data interface, without
// copying: the structures point into the core's own buffers, and the last structure released
// frees them.  Nothing here touches Python.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "c_abi.hpp"
#include "core/model/buffer.hpp"
#include "core/model/network.hpp"
#include "core/model/string_column.hpp"

namespace quorvale::arrow {

// A core buffer owned here and freed with the owner.
class OwnedBuffer {
  public:
    OwnedBuffer() = default;
    explicit OwnedBuffer(ReleasedBuffer buffer) : buffer_(buffer) {}
    OwnedBuffer(OwnedBuffer&& other) noexcept : buffer_(std::exchange(other.buffer_, {})) {}
    OwnedBuffer& operator=(OwnedBuffer&& other) noexcept {
        OwnedBuffer(std::move(other)).swap(*this);
        return *this;
    }
    ~OwnedBuffer() {
        if (buffer_.data != nullptr && buffer_.free_fn != nullptr) buffer_.free_fn(buffer_.data);
    }
    void swap(OwnedBuffer& other) noexcept { std::swap(buffer_, other.buffer_); }

    const void* data() const { return buffer_.data; }
    std::size_t count() const { return buffer_.count; }

  private:
    ReleasedBuffer buffer_;
};

enum class ColumnType { int32, float64, large_string, string_view };

// How text columns are laid out: Arrow large_string (64-bit offsets into one block of bytes),
// or Arrow string_view (a 16-byte view per value, short texts inline, longer ones pointing into
// blocks of bytes), the layout polars keeps texts in.
enum class TextLayout { large_string, string_view };

struct ExportColumn {
    std::string name;
    ColumnType type = ColumnType::float64;
    OwnedBuffer values;   // the int32 or float64 values, or the bytes of the texts
    OwnedBuffer offsets;  // large_string: rows + 1 int64 offsets, the first 0
    // string_view: 16 bytes a value, and the blocks of bytes the views point into, all of them
    // parts of `values`, with their sizes (each below 2^31, as a view's offset is 32 bits).
    OwnedBuffer views;
    std::vector<const void*> blocks;
    std::vector<std::int64_t> block_sizes;
    // Texts: the field's max_size, carried as the field metadata "max_size" so that a table
    // written back keeps it.
    std::optional<std::uint16_t> max_size;
};

// The columns of one table, all of `rows` values; immutable once made and shared by every
// structure exported from it.
struct ExportTable {
    std::int64_t rows = 0;
    std::vector<ExportColumn> columns;
};

// The node table (N, then its fields) and the link table (A, B, then its fields), their buffers
// taken over from the network's tables, which are left empty.  Texts are exported in the layout
// they were read in: StringColumns as large_string, TextViews as string_view.
std::shared_ptr<const ExportTable> export_nodes(NodeTable& nodes);
std::shared_ptr<const ExportTable> export_links(LinkTable& links);

// Fill `out` with a struct schema of the table's columns (no nulls anywhere); false, leaving
// `out` as it was, when memory runs out.
bool export_schema(const ExportTable& table, ArrowSchema* out);
// A stream of one record batch holding every column; it keeps the table alive until the stream
// and every array taken from it are released.
bool export_stream(std::shared_ptr<const ExportTable> table, ArrowArrayStream* out);

}  // namespace quorvale::arrow
