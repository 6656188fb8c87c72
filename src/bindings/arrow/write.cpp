// quorvale._arrow.write: a network from two Arrow tables, to a file or to bytes.
//
// The order of the checks is that of _NetworkCore.write_from_parts, so that the same network
// fails with the same error through either module: the arguments of a fixed type, the field
// lists, the table shapes, then the node columns (converted, then checked as a table), the
// link columns likewise, the header, and last the rows themselves.  The columns are scanned
// once, all of them at once on the threads allowed, with the interpreter lock released; the
// walk in check order afterwards only reads what the scans found.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/io/columnar_writer.hpp"
#include "core/model/network.hpp"
#include "core/io/parallel.hpp"
#include "core/format/text.hpp"
#include "entry_points.hpp"
#include "imported_table.hpp"
#include "bindings/shared/args.hpp"
#include "bindings/shared/errors.hpp"
#include "bindings/shared/fields.hpp"
#include "bindings/shared/signal_check.hpp"
#include "bindings/shared/numpy_exchange.hpp"
#include "bindings/shared/pyref.hpp"
#include "bindings/shared/signature.hpp"
#include "bindings/shared/write_parts.hpp"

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

// An error found while the arguments are converted, raised only when the walk in check order
// comes to it.
struct Deferred {
    PyObject* type = nullptr;
    std::string message;

    std::nullptr_t raise() const {
        PyErr_SetString(type, message.c_str());
        return nullptr;
    }
};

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

std::string decimal(std::uint64_t value) {
    std::string out;
    append_decimal(out, value);
    return out;
}

std::string decimal(const WideInteger& value) {
    std::string out = value.negative ? "-" : "";
    append_decimal(out, value.magnitude);
    return out;
}

// What one column's scan found.
struct Scan {
    std::optional<std::uint64_t> null_row;
    IntegerFacts integers;
    TextFacts texts;
};

enum class ScanKind : std::uint8_t { identifier, number, text };

struct ColumnPlan {
    std::size_t index = 0;  // in the imported table
    ColumnView view;
    ScanKind kind = ScanKind::number;
    Scan scan;
};

// One table: the imported columns, the identifier columns and the fields to write.
struct TablePlan {
    const char* parameter;  // "nodes" or "links"
    const char* word;       // "node" or "link"
    std::span<const std::string_view> structural_names;
    ImportedTable table;
    std::vector<ColumnPlan> ids;
    std::vector<FieldSpec> specs;
    std::vector<std::optional<Deferred>> field_errors;  // per field: found while resolving
    std::vector<ColumnPlan> fields;
};

// The one column of this name: its index, nothing when there is none, or the error to raise
// when there are several.
struct FoundColumn {
    std::optional<std::size_t> index;
    std::optional<Deferred> error;
};

FoundColumn find_column(const TablePlan& plan, std::string_view name) {
    FoundColumn found;
    const auto& columns = plan.table.columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name != name) continue;
        if (found.index) {
            found.error = Deferred{
                PyExc_ValueError,
                argument_message(plan.parameter,
                                 "more than one " + column_words(std::string(name)) + " is there")};
            return found;
        }
        found.index = i;
    }
    return found;
}

bool is_number(ColumnKind kind) {
    return kind == ColumnKind::integer || kind == ColumnKind::floating;
}
bool is_text(ColumnKind kind) {
    return kind == ColumnKind::text || kind == ColumnKind::dictionary_text;
}

// The identifier columns: present, unique and of an integer type.
bool resolve_identifiers(TablePlan& plan) {
    for (const std::string_view name : plan.structural_names) {
        const FoundColumn found = find_column(plan, name);
        if (found.error) {
            found.error->raise();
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
        plan.ids.push_back(ColumnPlan{*index, plan.table.view(*index), ScanKind::identifier, {}});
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

// Finds each field's column and checks that its type suits the field.  Failures are kept for
// the walk in check order.
void resolve_fields(TablePlan& plan) {
    const auto& columns = plan.table.columns();
    plan.fields.resize(plan.specs.size());
    plan.field_errors.resize(plan.specs.size());
    for (std::size_t f = 0; f < plan.specs.size(); ++f) {
        const FieldSpec& spec = plan.specs[f];
        FoundColumn found = find_column(plan, spec.name);
        if (found.error) {
            plan.field_errors[f] = std::move(found.error);
            continue;
        }
        const std::optional<std::size_t> index = found.index;
        if (!index) {
            std::string field_list = plan.word;
            field_list += "_fields";
            plan.field_errors[f] =
                Deferred{PyExc_ValueError,
                         argument_message(plan.parameter, "no " + column_words(spec.name) +
                                                              ", which " + field_list + " names")};
            continue;
        }
        const ImportedColumn& column = columns[*index];
        const bool numeric = spec.field_type == FieldType::numeric;
        const bool suits = column.kind == ColumnKind::null ||
                           (numeric ? is_number(column.kind) : is_text(column.kind));
        if (!suits) {
            const std::string wanted =
                numeric ? "an integer or floating-point type for a numeric field"
                        : "a string type (string, large_string, string_view or a dictionary of "
                          "these) for a string field";
            plan.field_errors[f] = Deferred{
                PyExc_TypeError,
                argument_message(plan.parameter, column_words(column.name) + " must have " +
                                                     wanted + " (got " + column.type_name + ")")};
            continue;
        }
        ColumnPlan& field = plan.fields[f];
        field.index = *index;
        field.kind = numeric ? ScanKind::number : ScanKind::text;
        if (column.kind == ColumnKind::null) {
            // Every row is null: the first, if there is one, is reported as such.
            if (plan.table.rows() > 0) field.scan.null_row = 0;
        } else {
            field.view = plan.table.view(*index);
        }
    }
}

void scan_column(ColumnPlan& column) {
    Scan& scan = column.scan;
    if (scan.null_row) return;
    scan.null_row = first_null(column.view);
    if (scan.null_row) return;
    switch (column.kind) {
        case ScanKind::identifier:
            scan.integers = scan_integers(column.view, INT32_MIN, INT32_MAX);
            break;
        case ScanKind::number: {
            // binary64 holds every integer up to 2^53 in magnitude exactly, and not all beyond.
            constexpr std::int64_t kExact = std::int64_t{1} << 53;
            const auto chunks = column.view.chunks();
            const bool wide = std::any_of(chunks.begin(), chunks.end(), [](const ColumnChunk& c) {
                return c.type == NumberType::int64 || c.type == NumberType::uint64;
            });
            if (wide) scan.integers = scan_integers(column.view, -kExact, kExact);
            break;
        }
        case ScanKind::text:
            scan.texts = scan_texts(column.view);
            break;
    }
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
        if (id.scan.null_row) {
            raise_value_error(argument_message(
                plan.parameter,
                column_words(name) + " holds a null at row " + decimal(*id.scan.null_row)));
            return false;
        }
        if (const auto& outside = id.scan.integers.first_outside) {
            raise_value_error(argument_message(
                plan.parameter, column_words(name) + " holds " + decimal(outside->value) +
                                    " at row " + decimal(outside->row) +
                                    ", outside the 32-bit signed integer range"));
            return false;
        }
        IdFacts facts{plan.table.rows(), std::nullopt};
        if (const auto& below = id.scan.integers.first_below_one) {
            facts.first_below_one = below->value.negative
                                        ? -static_cast<std::int64_t>(below->value.magnitude)
                                        : static_cast<std::int64_t>(below->value.magnitude);
        }
        out.push_back(facts);
    }
    return true;
}

// The field columns in field order, as _NetworkCore converts its column objects; each string
// spec without a size gets the one derived from its texts.
bool convert_fields(TablePlan& plan, std::vector<ColumnFacts>& out) {
    for (std::size_t f = 0; f < plan.specs.size(); ++f) {
        if (plan.field_errors[f]) {
            plan.field_errors[f]->raise();
            return false;
        }
        FieldSpec& spec = plan.specs[f];
        const ColumnPlan& field = plan.fields[f];
        const std::string where = argument_message(plan.parameter, column_words(spec.name));
        if (field.scan.null_row) {
            raise_value_error(where + " holds a null at row " + decimal(*field.scan.null_row));
            return false;
        }
        if (spec.field_type == FieldType::numeric) {
            if (const auto& outside = field.scan.integers.first_outside) {
                raise_value_error(where + " holds " + decimal(outside->value) + " at row " +
                                  decimal(outside->row) +
                                  ", beyond 2^53 in magnitude, which a binary64 number cannot "
                                  "hold exactly");
                return false;
            }
            out.push_back(ColumnFacts{FieldType::numeric, plan.table.rows(), 0});
            continue;
        }
        const TextFacts& texts = field.scan.texts;
        if (texts.first_unsound) {
            raise_value_error(where +
                              " has an offset, view or dictionary index outside its "
                              "buffers at row " +
                              decimal(*texts.first_unsound));
            return false;
        }
        if (texts.first_invalid_utf8) {
            raise_value_error(where + " holds invalid UTF-8 at row " +
                              decimal(*texts.first_invalid_utf8));
            return false;
        }
        if (texts.longest > kMaxStringSize) {
            raise_value_error(std::string(plan.word) + " column " + quoted(spec.name) +
                              " contains values wider than 255 encoded bytes");
            return false;
        }
        if (!spec.max_size) {
            spec.max_size = static_cast<std::uint16_t>(std::max<std::uint64_t>(texts.longest, 1));
        }
        out.push_back(ColumnFacts{FieldType::string, plan.table.rows(), texts.longest});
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
                        type == FieldType::string ? plan.fields[f].scan.texts.longest : 0});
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
        for (const ColumnPlan& id : plan->ids)
            highest = std::max(highest, id.scan.integers.highest);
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
    unsigned thread_count = 1;
    if (!call.convert<threads>(thread_count)) return nullptr;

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
        for (std::size_t f = 0; f < plan->fields.size(); ++f) {
            if (!plan->field_errors[f]) to_scan.push_back(&plan->fields[f]);
        }
    }
    py::without_gil([&] {
        run_tasks(thread_count, to_scan.size(), [&](std::size_t i) { scan_column(*to_scan[i]); });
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
    const std::uint64_t size = encoded->size();
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes) return nullptr;
    auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get()));
    if (data == nullptr) return nullptr;
    py::without_gil(
        [&] { encoded->drain_to({data, static_cast<std::size_t>(size)}, thread_count); });
    return bytes.release();
}

}  // namespace quorvale::arrow
