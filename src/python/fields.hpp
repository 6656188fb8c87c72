// FieldDef and TableSchema, the Python face of field definitions and table schemas, and the
// conversion of Python field lists into core FieldSpec values.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema.hpp"

namespace quorvale::py {

// What a FieldDef holds, and one entry of a TableSchema.
struct FieldRecord {
    std::string name;
    FieldType field_type = FieldType::numeric;
    std::optional<std::uint16_t> max_size;  // string fields only; absent if none was declared
};

// A string field of a built schema always has its size; a numeric one never.
FieldRecord field_record(const FieldDefinition& definition);
// A string spec keeps its size if it has one.
FieldRecord field_record(const FieldSpec& spec);
std::vector<FieldRecord> field_records(const Schema& schema);
std::vector<FieldRecord> field_records(const std::vector<FieldSpec>& specs);

// New FieldDef / TableSchema objects; null with an exception set on failure.
PyObject* make_field_def(FieldRecord record);
PyObject* make_field_def(const FieldDefinition& definition);
PyObject* make_table_schema(std::vector<FieldRecord> records);
// A new list of new FieldDef objects, one per record.
PyObject* make_field_def_list(const std::vector<FieldRecord>& records);

// Turns a Python field list (any iterable of FieldDef, (name, field_type) or
// (name, field_type, max_size)) into field specs.  False with an exception set on failure.
bool parse_field_specs(PyObject* fields, std::vector<FieldSpec>& out);

}  // namespace quorvale::py
