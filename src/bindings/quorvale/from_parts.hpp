// _NetworkCore's static methods that write a network from Python parts (arrays, string
// sequences, field lists, header values), and check field lists and header values alone.
#pragma once

#include <Python.h>

#include <vector>

#include "bindings/shared/fields.hpp"
#include "core/format/header_records.hpp"

namespace quorvale::py {

// The method implementations (fast calls); `self` is unused (static methods).  Wrap them in
// guarded_fast.
PyObject* validate_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* write_from_parts(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* to_bytes_from_parts(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

// Their docstrings: the text signatures made from their parameters.
extern const char* const kValidateSchemaDoc;
extern const char* const kWriteFromPartsDoc;
extern const char* const kToBytesFromPartsDoc;

// A new NetworkSchemaResult; null with an exception set on failure.
PyObject* make_network_schema_result(std::vector<FieldSpec> node_fields,
                                     std::vector<FieldSpec> link_fields, PreparedHeader header);

}  // namespace quorvale::py
