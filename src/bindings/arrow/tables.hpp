// The classes of the columnar module: ArrowTable, one table that Arrow consumers take through the
// PyCapsule interface, and ReadResult, what read() returns.  Heap types, made once per process.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/shared/fields.hpp"
#include "bindings/shared/pyref.hpp"
#include "core/format/header_records.hpp"
#include "export.hpp"

namespace quorvale::arrow {

inline constexpr const char kArrowModulePath[] = "quorvale._arrow";

enum class ArrowClassId { arrow_table, read_result, table_stream };
inline constexpr int kArrowClassCount = 3;

// The class object (borrowed; it lives until the process ends), created on first use; null with
// an internal error set if it cannot be created.
PyTypeObject* arrow_class(ArrowClassId id);
const char* arrow_class_name(ArrowClassId id);

// The spec of TableStream, one table read in record batches (stream.cpp).
PyType_Spec* table_stream_spec();

// The PyCapsule names of the Arrow C interfaces, and the destructors of capsules that hold a
// schema or a stream: one that no consumer took still holds a live structure, released here.
inline constexpr char kSchemaCapsule[] = "arrow_schema";
inline constexpr char kStreamCapsule[] = "arrow_array_stream";
void free_schema_capsule(PyObject* capsule);
void free_stream_capsule(PyObject* capsule);

// A new ArrowTable over `table`; null with an exception set.
PyObject* make_arrow_table(std::shared_ptr<const ExportTable> table);

// What a ReadResult holds.
struct ReadResultValue {
    PreparedHeader header;
    py::PyRef speed_table;  // (9, 99) float64 arrays
    py::PyRef capacity_table;
    std::vector<FieldSpec> node_fields;
    std::vector<FieldSpec> link_fields;
    py::PyRef nodes;  // ArrowTable objects
    py::PyRef links;
};

// A new ReadResult; null with an exception set.
PyObject* make_read_result(ReadResultValue value);

}  // namespace quorvale::arrow
