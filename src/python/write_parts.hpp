// Writing a network from Python parts (arrays, string sequences, field lists, header values), and
// checking field lists and header values alone.  Static methods of _NetworkCore.
#pragma once

#include <Python.h>

#include <vector>

#include "core/header_records.hpp"
#include "fields.hpp"

namespace quorvale::py {

// The method implementations; `self` is unused (static methods).  Wrap them in guarded_method.
PyObject* validate_schema(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* write_from_parts(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* to_bytes_from_parts(PyObject* self, PyObject* args, PyObject* kwargs);

inline constexpr const char kValidateSchemaDoc[] =
    "validate_schema(node_fields, link_fields, banner=None, run_id=None, zones=None, "
    "left_drive=False)\n--\n\n";
inline constexpr const char kWriteFromPartsDoc[] =
    "write_from_parts(path, node_ids, node_fields, node_columns, link_a, link_b, link_fields, "
    "link_columns, speed_table, capacity_table, banner=None, run_id=None, zones=None, "
    "left_drive=False)\n--\n\n";
inline constexpr const char kToBytesFromPartsDoc[] =
    "to_bytes_from_parts(node_ids, node_fields, node_columns, link_a, link_b, link_fields, "
    "link_columns, speed_table, capacity_table, banner=None, run_id=None, zones=None, "
    "left_drive=False)\n--\n\n";

// A new NetworkSchemaResult; null with an exception set on failure.
PyObject* make_network_schema_result(std::vector<FieldRecord> node_fields,
                                     std::vector<FieldRecord> link_fields, PreparedHeader header);

}  // namespace quorvale::py
