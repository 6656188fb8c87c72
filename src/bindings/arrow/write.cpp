// quorvale._arrow.write: a network from two Arrow tables, to a file or to bytes.
//
// The order of the checks is that of _NetworkCore.write_from_parts, so that the same network
// fails with the same error through either module: the arguments of a fixed type, the field
// lists, the table shapes, then the node columns (converted, then checked as a table), the
// link columns likewise, the header, and last the rows themselves.  The columns are held to the
// core's value rules (core/io/value_rules.hpp) once, all of them at once on the threads allowed,
// with the interpreter lock released; the walk in check order afterwards only reads what the
// scans found, and finds again what a field's lookup found wrong when it comes to that field.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/shared/args.hpp"
#include "bindings/shared/errors.hpp"
#include "bindings/shared/fields.hpp"
#include "bindings/shared/numpy_exchange.hpp"
#include "bindings/shared/pyref.hpp"
#include "bindings/shared/signal_check.hpp"
#include "bindings/shared/signature.hpp"
#include "bindings/shared/write_parts.hpp"
#include "core/format/text.hpp"
#include "core/io/cores.hpp"
#include "core/io/parallel.hpp"
#include "core/io/writer.hpp"
#include "core/model/network.hpp"
#include "entry_points.hpp"
#include "imported_table.hpp"

namespace quorvale::arrow {

namespace {

constexpr const char kWriteProse[] =
    "Write a network from two Arrow tables to the file at `target` (created or replaced), or,\n"
    "when `target` is None, to a new bytes object, which is returned.\n\n"
    "`nodes` holds the node numbers in a column N and `links` the link ends in columns A and\n"
    "B, of any integer type whose values fit int32; their other columns are attributes:\n"
    "integer or floating-point columns for numeric fields, string, large_string, string_view\n"
    "or dictionary-encoded string columns for string fields.  No column may hold a null.\n"
    "Any object that exports an Arrow stream or array will do (pyarrow tables and record\n"
    "batches, polars and pandas data frames); its buffers are read where they are.\n\n"
    "`node_fields` and `link_fields` name the attribute columns to write, in order, as FieldDef\n"
    "objects or (name, field_type) or (name, field_type, max_size) tuples; without them every\n"
    "column but the identifiers is written, in table order.  String sizes not given are\n"
    "derived from the data.  The other arguments are those of\n"
    "_NetworkCore.write_from_parts, whose bytes and errors this function reproduces exactly.\n"
    "`threads` is the most threads that encode rows: None for every available core, 1 for\n"
    "the calling thread alone.\n\n"
    "Example:\n\n"
    "    >>> import numpy as np, pyarrow as pa\n"
    "    >>> from quorvale import _arrow\n"
    "    >>> nodes = pa.table({\"N\": [1, 2], \"x\": [0.5, 1.5]})\n"
    "    >>> links = pa.table({\"A\": [1], \"B\": [2], \"name\": [\"High Street\"]})\n"
    "    >>> table = np.zeros((9, 99))\n"
    "    >>> data = _arrow.write(None, nodes=nodes, links=links, speed_table=table,\n"
    "    ...                     capacity_table=table)\n"
    "    >>> data[:4]\n"
    "    b' \\x00\\x00\\x00'\n";

using py::PyRef;

// None for bytes, else a path.
bool convert_target(PyObject* value, const char* parameter, std::optional<std::string>& out) {
    if (value == Py_None) {
        out.reset();
        return true;
    }
    return py::convert_path(value, parameter, out.emplace());
}

bool take_table(PyObject* value, const char* parameter, ImportedTable& out) {
    return out.take(value, parameter);
}

// The parameters, in order; only `target` may come by position.  The lookup tables, the header
// and the field lists are those of _NetworkCore.write_from_parts, the field lists here optional.
enum Parameter : std::size_t {
    target,
    nodes,
    links,
    speed_table,
    capacity_table,
    banner,
    run_id,
    zones,
    left_drive,
    node_fields,
    link_fields,
    threads,
    parameter_count,
};
constexpr auto kWrite = py::signature(
    "write", py::Receiver::none, py::Slash::no,
    std::tuple_cat(std::tuple{py::Param<std::optional<std::string>>{"target", convert_target}},
                   py::keyword_only(std::tuple{py::Param<ImportedTable>{"nodes", take_table},
                                               py::Param<ImportedTable>{"links", take_table}}),
                   py::keyword_only(py::kLookupTableParameters),
                   py::keyword_only(py::kHeaderParameters),
                   py::keyword_only(std::tuple{py::optional_of<py::kNodeFields>(),
                                               py::optional_of<py::kLinkFields>()}),
                   std::tuple{kThreads}));
static_assert(py::Call<kWrite>::kCount == parameter_count);

std::string argument_message(const char* parameter, std::string_view rest) {
    std::string out = "argument '";
    out += parameter;
    out += "': ";
    out += rest;
    return out;
}

std::string column_words(const std::string& name) {
    return "column " + quoted(name);
}

struct ColumnPlan {
    std::size_t index = 0;  // in the imported table
    ColumnView view;
    ColumnRole role = ColumnRole::number;
    bool found = false;     // fields: the column is there, once, of a type that suits the field
    bool all_null = false;  // a column of Arrow's null type: nothing to scan
    ColumnScan scan;
};

// One table: the imported columns, the identifier columns and the fields to write.
struct TablePlan {
    const char* parameter;  // "nodes" or "links"
    const char* word;       // "node" or "link"
    std::span<const std::string_view> structural_names;
    ImportedTable table;
    std::vector<ColumnPlan> ids;
    std::vector<FieldSpec> specs;
    std::vector<ColumnPlan> fields;
    // Each column name's first position and whether it comes again: one lookup per field, so
    // that a table of many columns is matched to its fields in time in proportion to them.
    std::unordered_map<std::string_view, std::pair<std::size_t, bool>> by_name;
};

// The one column of this name: its index, nothing when there is none; `duplicate` when there
// are several.
struct FoundColumn {
    std::optional<std::size_t> index;
    bool duplicate = false;
};

FoundColumn find_column(const TablePlan& plan, std::string_view name) {
    const auto at = plan.by_name.find(name);
    if (at == plan.by_name.end()) return {};
    return FoundColumn{at->second.first, at->second.second};
}

// Fills `by_name` from the imported columns, whose names stay where they are from then on.
void index_columns(TablePlan& plan) {
    const auto& columns = plan.table.columns();
    plan.by_name.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto [at, added] = plan.by_name.try_emplace(columns[i].name, i, false);
        if (!added) at->second.second = true;
    }
}

std::nullptr_t raise_duplicate(const TablePlan& plan, std::string_view name) {
    const std::string message = argument_message(
        plan.parameter, "more than one " + column_words(std::string(name)) + " is there");
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

bool is_number(ColumnKind kind) {
    return kind == ColumnKind::integer || kind == ColumnKind::floating;
}
bool is_text(ColumnKind kind) {
    return kind == ColumnKind::text || kind == ColumnKind::dictionary_text;
}

// The identifier columns: present, unique and of an integer type.
bool resolve_identifiers(TablePlan& plan) {
    index_columns(plan);
    for (const std::string_view name : plan.structural_names) {
        const FoundColumn found = find_column(plan, name);
        if (found.duplicate) {
            raise_duplicate(plan, name);
            return false;
        }
        const std::optional<std::size_t> index = found.index;
        if (!index) {
            py::raise_core_error(CoreError::missing_structural_column(name));
            return false;
        }
        const ImportedColumn& column = plan.table.columns()[*index];
        if (column.kind != ColumnKind::integer) {
            const std::string message = argument_message(
                plan.parameter, column_words(column.name) + " must have an integer type (got " +
                                    column.type_name + ")");
            PyErr_SetString(PyExc_TypeError, message.c_str());
            return false;
        }
        ColumnPlan id;
        id.index = *index;
        id.view = plan.table.view(*index);
        id.role = ColumnRole::identifier;
        plan.ids.push_back(std::move(id));
    }
    return true;
}

// Without a field list: every column but the identifiers, in table order, its type from its
// Arrow type.
bool derive_specs(TablePlan& plan) {
    const auto& columns = plan.table.columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const ImportedColumn& column = columns[i];
        const bool structural =
            std::find(plan.structural_names.begin(), plan.structural_names.end(), column.name) !=
            plan.structural_names.end();
        if (structural) continue;
        if (!is_number(column.kind) && !is_text(column.kind)) {
            const std::string message = argument_message(
                plan.parameter, column_words(column.name) + " has type " + column.type_name +
                                    ", which is neither numeric nor string");
            PyErr_SetString(PyExc_TypeError, message.c_str());
            return false;
        }
        plan.specs.push_back(
            FieldSpec{column.name, is_number(column.kind) ? FieldType::numeric : FieldType::string,
                      std::nullopt});
    }
    return true;
}

// Whether a column of this kind suits a field of this type; a column of nulls suits any, to
// be refused for its first null.
bool suits(const ImportedColumn& column, FieldType type) {
    return column.kind == ColumnKind::null ||
           (type == FieldType::numeric ? is_number(column.kind) : is_text(column.kind));
}

// Finds each field's column, if it is there once and of a type that suits the field, ready to
// be scanned.  What is wrong with the others is raised by raise_field_error when the walk in
// check order comes to them.
void resolve_fields(TablePlan& plan) {
    const auto& columns = plan.table.columns();
    plan.fields.resize(plan.specs.size());
    for (std::size_t f = 0; f < plan.specs.size(); ++f) {
        const FieldSpec& spec = plan.specs[f];
        const FoundColumn found = find_column(plan, spec.name);
        if (found.duplicate || !found.index || !suits(columns[*found.index], spec.field_type)) {
            continue;
        }
        ColumnPlan& field = plan.fields[f];
        field.index = *found.index;
        field.found = true;
        field.role = spec.field_type == FieldType::numeric ? ColumnRole::number : ColumnRole::text;
        if (columns[*found.index].kind == ColumnKind::null) {
            // Every row is null: the first, if there is one, is reported as such.
            field.all_null = true;
            if (plan.table.rows() > 0) field.scan.fault = ValueFault{ValueRule::null, 0, {}};
        } else {
            field.view = plan.table.view(*found.index);
        }
    }
}

// Raises what keeps a field from its column: several columns of its name, none, or one of a
// type that does not suit it.
std::nullptr_t raise_field_error(const TablePlan& plan, const FieldSpec& spec) {
    const FoundColumn found = find_column(plan, spec.name);
    if (found.duplicate) return raise_duplicate(plan, spec.name);
    if (!found.index) {
        std::string field_list = plan.word;
        field_list += "_fields";
        const std::string message = argument_message(
            plan.parameter, "no " + column_words(spec.name) + ", which " + field_list + " names");
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return nullptr;
    }
    const ImportedColumn& column = plan.table.columns()[*found.index];
    const std::string wanted =
        spec.field_type == FieldType::numeric
            ? "an integer or floating-point type for a numeric field"
            : "a string type (string, large_string, string_view or a dictionary of these) for a "
              "string field";
    const std::string message =
        argument_message(plan.parameter, column_words(column.name) + " must have " + wanted +
                                             " (got " + column.type_name + ")");
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
}

void scan(ColumnPlan& column) {
    if (column.all_null) return;
    column.scan = scan_column(column.view, column.role);
}

std::nullptr_t raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

// The identifier columns as _NetworkCore converts its int32 arrays: no nulls, no value that
// int32 cannot hold.  Then the facts the table checks need.
bool convert_identifiers(const TablePlan& plan, std::vector<IdFacts>& out) {
    for (const ColumnPlan& id : plan.ids) {
        const std::string& name = plan.table.columns()[id.index].name;
        if (const auto& fault = id.scan.fault) {
            raise_value_error(
                argument_message(plan.parameter, column_words(name) + " " + fault_words(*fault)));
            return false;
        }
        out.push_back(IdFacts{plan.table.rows(), id.scan.first_below_one});
    }
    return true;
}

// The field columns in field order, as _NetworkCore converts its column objects; each string
// spec without a size gets the one derived from its texts.
bool convert_fields(TablePlan& plan, std::vector<ColumnFacts>& out) {
    for (std::size_t f = 0; f < plan.specs.size(); ++f) {
        FieldSpec& spec = plan.specs[f];
        const ColumnPlan& field = plan.fields[f];
        if (!field.found) {
            raise_field_error(plan, spec);
            return false;
        }
        if (const auto& fault = field.scan.fault) {
            // A text too long is worded as _NetworkCore words it, naming the table and not the
            // argument.
            raise_value_error(fault->rule == ValueRule::text_too_long
                                  ? value_fault_error(plan.word, spec.name, *fault).text()
                                  : argument_message(plan.parameter, column_words(spec.name) + " " +
                                                                         fault_words(*fault)));
            return false;
        }
        if (spec.field_type == FieldType::numeric) {
            out.push_back(ColumnFacts{FieldType::numeric, plan.table.rows(), 0});
            continue;
        }
        const std::uint64_t longest = field.scan.longest;
        if (!spec.max_size) {
            spec.max_size = static_cast<std::uint16_t>(std::max<std::uint64_t>(longest, 1));
        }
        out.push_back(ColumnFacts{FieldType::string, plan.table.rows(), longest});
    }
    return true;
}

ColumnarTable columnar_table(const TablePlan& plan) {
    ColumnarTable table;
    table.rows = plan.table.rows();
    for (const ColumnPlan& id : plan.ids) table.structural.push_back(&id.view);
    for (std::size_t f = 0; f < plan.specs.size(); ++f) {
        const FieldType type = plan.specs[f].field_type;
        table.fields.push_back(
            FieldColumn{&plan.fields[f].view, type,
                        type == FieldType::string ? plan.fields[f].scan.longest : 0});
    }
    return table;
}

// The highest node number among N, A and B, compared signed, taken as unsigned; 0 when all
// three are empty.
std::uint32_t highest_node(const TablePlan& node_plan, const TablePlan& link_plan) {
    bool any = false;
    std::int64_t highest = INT32_MIN;
    for (const TablePlan* plan : {&node_plan, &link_plan}) {
        if (plan->table.rows() == 0) continue;
        for (const ColumnPlan& id : plan->ids) highest = std::max(highest, id.scan.highest);
        any = true;
    }
    return any ? static_cast<std::uint32_t>(static_cast<std::int32_t>(highest)) : 0;
}

}  // namespace

const char* const kWriteDoc = py::kDocstring<kWrite, kWriteProse>.data();

PyObject* write(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::Call<kWrite> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    const std::span<PyObject* const, parameter_count> argument = call.values();

    // Arguments of a fixed type first, so that a wrong one is named before any field list or
    // column is looked at.
    std::optional<std::string> path;
    if (!call.convert<target>(path)) return nullptr;
    TablePlan node_plan{"nodes", "node", kNodeStructural, {}, {}, {}, {}, {}};
    TablePlan link_plan{"links", "link", kLinkStructural, {}, {}, {}, {}, {}};
    if (!call.convert<nodes>(node_plan.table)) return nullptr;
    if (!resolve_identifiers(node_plan)) return nullptr;
    if (!call.convert<links>(link_plan.table)) return nullptr;
    if (!resolve_identifiers(link_plan)) return nullptr;
    PyRef speed_array;
    if (!call.convert<speed_table>(speed_array)) return nullptr;
    PyRef capacity_array;
    if (!call.convert<capacity_table>(capacity_array)) return nullptr;
    py::HeaderArguments header;
    if (!py::convert_header_arguments(argument[banner], argument[run_id], argument[zones],
                                      argument[left_drive], header)) {
        return nullptr;
    }
    unsigned requested_threads = kAllCores;
    if (!call.convert<threads>(requested_threads)) return nullptr;
    const unsigned thread_count = quorvale::thread_count(requested_threads);

    std::optional<std::vector<FieldSpec>> node_specs;
    if (!call.convert<node_fields>(node_specs)) return nullptr;
    if (node_specs) {
        node_plan.specs = std::move(*node_specs);
    } else if (!derive_specs(node_plan)) {
        return nullptr;
    }
    std::optional<std::vector<FieldSpec>> link_specs;
    if (!call.convert<link_fields>(link_specs)) return nullptr;
    if (link_specs) {
        link_plan.specs = std::move(*link_specs);
    } else if (!derive_specs(link_plan)) {
        return nullptr;
    }
    LookupTable speeds{};
    if (!py::read_table_matrix(speed_array.get(), "speed_table", speeds)) return nullptr;
    LookupTable capacities{};
    if (!py::read_table_matrix(capacity_array.get(), "capacity_table", capacities)) {
        return nullptr;
    }
    resolve_fields(node_plan);
    resolve_fields(link_plan);

    // Every column that a check may need is scanned, on the threads allowed.
    std::vector<ColumnPlan*> to_scan;
    for (TablePlan* plan : {&node_plan, &link_plan}) {
        for (ColumnPlan& id : plan->ids) to_scan.push_back(&id);
        for (ColumnPlan& field : plan->fields) {
            if (field.found) to_scan.push_back(&field);
        }
    }
    py::without_gil([&] {
        run_tasks(thread_count, to_scan.size(), [&](std::size_t i) { scan(*to_scan[i]); });
    });

    std::vector<IdFacts> node_ids;
    std::vector<ColumnFacts> node_columns;
    if (!convert_identifiers(node_plan, node_ids) || !convert_fields(node_plan, node_columns)) {
        return nullptr;
    }
    auto node_schema = check_node_columns(node_plan.specs, node_ids[0], node_columns);
    if (!node_schema) return py::raise_core_error(node_schema.error());
    std::vector<IdFacts> link_ids;
    std::vector<ColumnFacts> link_columns;
    if (!convert_identifiers(link_plan, link_ids) || !convert_fields(link_plan, link_columns)) {
        return nullptr;
    }
    auto link_schema = check_link_columns(link_plan.specs, link_ids[0], link_ids[1], link_columns);
    if (!link_schema) return py::raise_core_error(link_schema.error());
    auto prepared = py::prepare(std::move(header));
    if (!prepared) return py::raise_core_error(prepared.error());
    auto made = assemble_header(std::move(*prepared), highest_node(node_plan, link_plan),
                                node_plan.table.rows(), link_plan.table.rows());
    if (!made) return py::raise_core_error(made.error());

    const ColumnarTable node_table = columnar_table(node_plan);
    const ColumnarTable link_table = columnar_table(link_plan);
    const ColumnarNetwork network{
        *made,      speeds,       capacities, *node_schema,
        node_table, *link_schema, link_table, highest_node(node_plan, link_plan)};
    if (path) {
        // Ctrl-C ends a write that blocks (a FIFO nobody reads) with the signal's exception.
        py::SignalCheck signals;
        const Status written = py::without_gil(
            [&] { return write_columnar_network(network, *path, thread_count, signals.check()); });
        if (signals.reraise()) return nullptr;
        if (!written) return py::raise_core_error(written.error());
        Py_RETURN_NONE;
    }
    Result<EncodedNetwork> encoded =
        py::without_gil([&] { return encode_columnar_network(network, thread_count); });
    if (!encoded) return py::raise_core_error(encoded.error());
    return py::encoded_bytes(*encoded, thread_count);
}

}  // namespace quorvale::arrow
