// FieldDef and TableSchema, the Python face of field definitions and table schemas, and the
// conversion of Python field lists into core FieldSpec values.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/schema.hpp"

namespace quorvale::py {

// A FieldDef holds a FieldSpec, and a TableSchema one per field: a string field of a built schema
// always has its size, a numeric one never; a string field given by a caller may have none.
FieldSpec field_spec(const FieldDefinition& definition);
std::vector<FieldSpec> field_specs(const Schema& schema);

// New FieldDef / TableSchema objects; null with an exception set on failure.
PyObject* make_field_def(FieldSpec spec);
PyObject* make_field_def(const FieldDefinition& definition);
PyObject* make_table_schema(std::vector<FieldSpec> specs);
// A new list of new FieldDef objects, one per spec.
PyObject* make_field_def_list(const std::vector<FieldSpec>& specs);

// Turns a Python field list (any iterable of FieldDef, (name, field_type) or
// (name, field_type, max_size)) into field specs.  False with an exception set on failure.
bool parse_field_specs(PyObject* fields, std::vector<FieldSpec>& out);

}  // namespace quorvale::py
