// Writing a network from Python parts (arrays, string sequences, field lists, header values), and
// checking field lists and header values alone.  Static methods of _NetworkCore.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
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

// The header values as a caller gave them, before the banner and run identifier rules.
struct HeaderArguments {
    std::optional<std::string> banner;
    std::optional<std::string> run_id;
    std::optional<std::uint32_t> zones;
    bool left_drive = false;
};

// Converts the header arguments of the write entry points (null where not given); false with
// the converter's exception set.
bool convert_header_arguments(PyObject* banner, PyObject* run_id, PyObject* zones,
                              PyObject* left_drive, HeaderArguments& out);
// prepare_header of those values, zones 0 when not given.
Result<PreparedHeader> prepare(HeaderArguments header);

// A new NetworkSchemaResult; null with an exception set on failure.
PyObject* make_network_schema_result(std::vector<FieldRecord> node_fields,
                                     std::vector<FieldRecord> link_fields, PreparedHeader header);

}  // namespace quorvale::py
