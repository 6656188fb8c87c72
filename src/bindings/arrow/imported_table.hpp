// A table that a Python object exports through the Arrow PyCapsule interface
// (__arrow_c_stream__ or __arrow_c_array__), taken over for the length of one call: its schema
// and every record batch, held by their Arrow structures, and its columns described as core
// column views over the producer's own buffers.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "c_abi.hpp"
#include "core/model/column_view.hpp"

namespace quorvale::arrow {

// What a column holds, as far as a network file is concerned.
enum class ColumnKind : std::uint8_t {
    integer,
    floating,
    text,             // string, large_string, string_view
    dictionary_text,  // integer indices into one of those
    null,             // the null type: every row is null
    other,
};

struct ImportedColumn {
    std::string name;
    ColumnKind kind = ColumnKind::other;
    std::string type_name;  // for messages, as Arrow names the type ("int64", "large_string")
    NumberType number_type = NumberType::float64;  // integer and floating: the values; dictionary:
                                                   // the indices
    TextLayout layout = TextLayout::offsets32;     // text and dictionary_text: the texts
};

class ImportedTable {
  public:
    ImportedTable() = default;
    ImportedTable(const ImportedTable&) = delete;
    ImportedTable& operator=(const ImportedTable&) = delete;
    // Releases the batches and the schema to their producer; with the interpreter lock held.
    ~ImportedTable();

    // Takes over what `object` exports.  A table arrives as an Arrow struct whose fields are the
    // columns.  False with a Python exception naming `parameter` on failure: TypeError when
    // the object exports no table, ValueError when its batches do not hold what its schema
    // says; an exception of the producer passes unchanged (a TypeError with the argument
    // prefix).
    bool take(PyObject* object, const char* parameter);

    const std::vector<ImportedColumn>& columns() const { return columns_; }
    std::uint64_t rows() const { return rows_; }

    // Column `index` over every batch; only for integer, floating, text and dictionary_text
    // columns.
    ColumnView view(std::size_t index) const;

  private:
    bool take_stream(PyObject* capsule, const char* parameter);
    bool take_array(PyObject* capsules, const char* parameter);
    bool check(const char* parameter);

    ArrowSchema schema_{};
    std::vector<ArrowArray> batches_;
    std::vector<ImportedColumn> columns_;
    std::uint64_t rows_ = 0;
};

}  // namespace quorvale::arrow
