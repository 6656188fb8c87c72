/*
 * Builds a core Network from the separate arrays, field lists and header values of a Python call,
 * then writes it to a path or returns it as bytes. Both writers bind their arguments, pass the
 * parts to network_from_parts with the interpreter lock held, and release the lock only for the
 * core writer, which therefore must not touch a Python object. validate_schema takes just the
 * field lists and header values and shares the header steps. A failure leaves a Python exception
 * set and comes back as null, false or an empty optional.
 */
#include "write_parts.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "args.hpp"
#include "core/network.hpp"
#include "core/text.hpp"
#include "core/writer.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "numpy_exchange.hpp"
#include "pyref.hpp"

namespace quorvale::py {

// Arguments are converted in parameter order, so the first wrong one is the one reported. On
// failure `out` may be partly filled and should not be used.
bool convert_header_arguments(PyObject* banner, PyObject* run_id, PyObject* zones,
                              PyObject* left_drive, HeaderArguments& out) {
    if (!convert_optional_str(banner, "banner", out.banner)) return false;
    if (!convert_optional_str(run_id, "run_id", out.run_id)) return false;
    if (!convert_optional_u32(zones, "zones", out.zones)) return false;
    // Set first so that an omitted left_drive gives false whatever `out` held before.
    out.left_drive = false;
    return left_drive == nullptr || convert_bool(left_drive, "left_drive", out.left_drive);
}

// Takes the header by value so that its texts can be moved on. Zones that were not given count as
// 0.
Result<PreparedHeader> prepare(HeaderArguments header) {
    return prepare_header(std::move(header.banner), std::move(header.run_id),
                          header.zones.value_or(0), header.left_drive);
}

namespace {

// The write parameters after `path`, in their order.
enum Part : std::size_t {
    // These values index the bound arguments, so the order must match the name lists in
    // write_from_parts and to_bytes_from_parts. A new parameter has to be added in all three
    // places.
    node_ids,
    node_fields,
    node_columns,
    link_a,
    link_b,
    link_fields,
    link_columns,
    speed_table,
    capacity_table,
    banner,
    run_id,
    zones,
    left_drive,
    // Stands last, so its value is the number of parts: 13.
    part_count,
};
// The parts from node_ids to capacity_table; the four header values after them may be left out.
constexpr std::size_t kRequiredParts = 9;

// Every object an iterable yields, in order; the iterable's own exceptions pass unchanged.
bool collect(PyObject* iterable, std::vector<PyRef>& out) {
    PyRef iterator(PyObject_GetIter(iterable));
    if (!iterator) return false;
    while (PyRef item{PyIter_Next(iterator.get())}) out.push_back(std::move(item));
    // PyIter_Next returns null both at the end and on an error, and only a pending exception tells
    // the two apart.
    return PyErr_Occurred() == nullptr;
}

// Raises the exception of a core error; for functions that return an optional.
std::nullopt_t raise_core_failure(const CoreError& error) {
    raise_core_error(error);
    return std::nullopt;
}

// Returns false so that a bool converter can raise and return in one statement.
bool raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
}

bool raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
}

bool raise_not_strings(const std::string& label) {
    return raise_type_error(label + " must be a sequence of Python strings");
}

// Item i of a sequence: borrowed from a plain list or tuple, otherwise a new reference kept in
// `holder`.  Null with an exception set on failure.
PyObject* sequence_item(PyObject* sequence, Py_ssize_t i, PyRef& holder) {
    // Only exact lists and tuples take the short way; a subclass may define its own item access,
    // which PySequence_GetItem respects. The list call checks the index, so a list that shrank
    // during the loop gives an IndexError, not a stray read.
    if (PyList_CheckExact(sequence)) return PyList_GetItem(sequence, i);
    if (PyTuple_CheckExact(sequence)) return PyTuple_GetItem(sequence, i);
    holder.reset(PySequence_GetItem(sequence, i));
    return holder.get();
}

bool convert_string_column(PyObject* object, const std::string& label, std::size_t expected,
                           StringValues& out) {
    // Three outcomes: negative means that the check itself raised, zero that the object is no
    // sequence, positive that it is one.
    const int sequence = is_sequence(object);
    if (sequence < 0) return false;
    if (sequence == 0) return raise_not_strings(label);
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return false;
    StringValues texts;
    // The byte count is known only once every item is encoded; the texts grow as they come.
    texts.reserve(static_cast<std::size_t>(size), 0);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef holder;
        PyObject* item = sequence_item(object, i, holder);
        if (item == nullptr) return false;
        if (!PyUnicode_Check(item)) return raise_not_strings(label);
        Py_ssize_t length = 0;
        // The bytes belong to the string object, so they are pushed while `holder` still keeps a
        // newly made item alive.
        const char* text = PyUnicode_AsUTF8AndSize(item, &length);
        if (text == nullptr) {
            // A lone surrogate cannot be encoded as UTF-8 and is reported like a value that is no
            // string. Other exceptions, such as MemoryError, pass through unchanged.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
            PyErr_Clear();
            return raise_not_strings(label);
        }
        texts.push_back(std::string_view(text, static_cast<std::size_t>(length)));
    }
    // Checked after the items, so a value of the wrong type is reported ahead of a wrong length.
    // `out` is assigned only once both checks have passed.
    if (texts.size() != expected) {
        std::string message = label + " must contain ";
        append_decimal(message, expected);
        message += " values (got ";
        append_decimal(message, texts.size());
        message += ")";
        return raise_value_error(message);
    }
    out = std::move(texts);
    return true;
}

// Turns the column objects of one table into core columns, giving every string spec its size.
bool convert_columns(const char* word, std::vector<FieldSpec>& specs,
                     const std::vector<PyRef>& objects, std::size_t expected,
                     std::vector<Column>& out) {
    // The loop below indexes both vectors with the same `i`, so their lengths must agree first.
    // Three specs with two columns give "node field count 3 does not match node column count 2".
    if (specs.size() != objects.size()) {
        std::string message = word;
        message += " field count ";
        append_decimal(message, specs.size());
        message += " does not match ";
        message += word;
        message += " column count ";
        append_decimal(message, objects.size());
        return raise_value_error(message);
    }
    std::vector<Column> columns;
    columns.reserve(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // A reference, so that a size filled in below reaches the caller's specs, from which the
        // table is then built.
        FieldSpec& spec = specs[i];
        PyObject* object = objects[i].get();
        const std::string label = std::string(word) + " column " + quoted(spec.name);
        if (spec.field_type == FieldType::numeric) {
            const int accepted = is_float64_vector(object);
            if (accepted < 0) return false;
            if (accepted == 0) return raise_type_error(label + " must be a NumPy float64 array");
            NumericValues values;
            if (!read_float64_column(object, label, expected, values)) return false;
            columns.emplace_back(std::move(values));
            continue;
        }
        StringValues texts;
        if (!convert_string_column(object, label, expected, texts)) return false;
        // Derived even if the spec declares a size, so the limit of 255 encoded bytes applies to
        // those columns too.
        const std::optional<std::uint16_t> derived = derive_string_size(texts);
        if (!derived) {
            return raise_value_error(label + " contains values wider than 255 encoded bytes");
        }
        // A declared size is kept as it is; only a missing one is taken from the data.
        if (!spec.max_size) spec.max_size = *derived;
        columns.emplace_back(std::move(texts));
    }
    out = std::move(columns);
    return true;
}

// Converts, checks and assembles; nothing is written here.  Empty with an exception set on
// failure.  `parts` holds the write parameters after `path`, null where not given.
std::optional<Network> network_from_parts(std::span<PyObject* const, part_count> parts) {
    // Every argument of a fixed type first, so that a wrong one is named before any field list
    // or column is looked at.
    PyRef ids_array = accept_int32_vector(parts[node_ids], "node_ids");
    if (!ids_array) return std::nullopt;
    PyRef a_array = accept_int32_vector(parts[link_a], "link_a");
    if (!a_array) return std::nullopt;
    PyRef b_array = accept_int32_vector(parts[link_b], "link_b");
    if (!b_array) return std::nullopt;
    PyRef speed_array = accept_table_matrix(parts[speed_table], "speed_table");
    if (!speed_array) return std::nullopt;
    PyRef capacity_array = accept_table_matrix(parts[capacity_table], "capacity_table");
    if (!capacity_array) return std::nullopt;
    HeaderArguments header;
    if (!convert_header_arguments(parts[banner], parts[run_id], parts[zones], parts[left_drive],
                                  header)) {
        return std::nullopt;
    }

    std::vector<FieldSpec> node_specs;
    if (!parse_field_specs(parts[node_fields], node_specs)) return std::nullopt;
    std::vector<FieldSpec> link_specs;
    if (!parse_field_specs(parts[link_fields], link_specs)) return std::nullopt;
    // Columns may come from any iterable, even a generator that runs once, so they are gathered
    // into owned references before being counted and converted.
    std::vector<PyRef> node_objects;
    if (!collect(parts[node_columns], node_objects)) return std::nullopt;
    std::vector<PyRef> link_objects;
    if (!collect(parts[link_columns], link_objects)) return std::nullopt;

    // The id vectors are read before the columns are converted because their lengths set the
    // number of values each column must have.
    IdColumn ids = read_int32_vector(ids_array.get());
    IdColumn a = read_int32_vector(a_array.get());
    IdColumn b = read_int32_vector(b_array.get());
    LookupTable speeds{};
    if (!read_table_matrix(speed_array.get(), "speed_table", speeds)) return std::nullopt;
    LookupTable capacities{};
    if (!read_table_matrix(capacity_array.get(), "capacity_table", capacities)) {
        return std::nullopt;
    }

    std::vector<Column> node_data;
    if (!convert_columns("node", node_specs, node_objects, ids.size(), node_data)) {
        return std::nullopt;
    }
    // The ids are moved away here, so ids.size() had to be used before this line. The specs now
    // carry a size for every string field.
    auto nodes = build_node_table(std::move(ids), std::move(node_specs), std::move(node_data));
    if (!nodes) return raise_core_failure(nodes.error());

    std::vector<Column> link_data;
    // Link columns are measured against the length of `a`, the first of the two id vectors.
    if (!convert_columns("link", link_specs, link_objects, a.size(), link_data)) {
        return std::nullopt;
    }
    auto links =
        build_link_table(std::move(a), std::move(b), std::move(link_specs), std::move(link_data));
    if (!links) return raise_core_failure(links.error());

    // The header's types were checked at the start, but its rules are applied only now, so an
    // error in a table is reported before a broken header rule.
    auto prepared = prepare(std::move(header));
    if (!prepared) return raise_core_failure(prepared.error());
    auto network = assemble_network(std::move(*prepared), speeds, capacities, std::move(*nodes),
                                    std::move(*links));
    if (!network) return raise_core_failure(network.error());
    return std::move(*network);
}

// Views the last part_count arguments. With the 14 arguments of write_from_parts the offset is 1,
// which skips `path`; with the 13 of to_bytes_from_parts it is 0. The view points into
// `arguments`, which must outlive it.
template <std::size_t N>
std::span<PyObject* const, part_count> parts_of(const Arguments<N>& arguments) {
    static_assert(N >= part_count);
    return std::span<PyObject* const, part_count>(arguments.values.data() + (N - part_count),
                                                  part_count);
}

}  // namespace

PyObject* write_from_parts(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, part_count + 1> kNames = {
        "path",   "node_ids",    "node_fields",  "node_columns", "link_a",
        "link_b", "link_fields", "link_columns", "speed_table",  "capacity_table",
        "banner", "run_id",      "zones",        "left_drive"};
    Arguments<part_count + 1> arguments;
    if (!bind_arguments("write_from_parts", args, kwargs, kNames, kRequiredParts + 1, arguments)) {
        return nullptr;
    }
    std::string path;
    // Converted first, so a bad path is reported before any part is looked at.
    if (!convert_path(arguments[0], "path", path)) return nullptr;
    std::optional<Network> network = network_from_parts(parts_of(arguments));
    if (!network) return nullptr;
    // Lives outside the unlocked call, because the writer asks it during the write and reraise
    // needs it afterwards with the lock held again.
    SignalCheck signals;
    Status written =
        without_gil([&] { return write_network_to_file(*network, path, signals.check()); });
    // Tested before the write's own result, so an exception from a signal takes precedence over a
    // write error, and is raised even if the write succeeded.
    if (signals.reraise()) return nullptr;
    if (!written) return raise_core_error(written.error());
    Py_RETURN_NONE;
}

PyObject* to_bytes_from_parts(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, part_count> kNames = {
        "node_ids",    "node_fields",  "node_columns", "link_a",         "link_b",
        "link_fields", "link_columns", "speed_table",  "capacity_table", "banner",
        "run_id",      "zones",        "left_drive"};
    Arguments<part_count> arguments;
    if (!bind_arguments("to_bytes_from_parts", args, kwargs, kNames, kRequiredParts, arguments)) {
        return nullptr;
    }
    std::optional<Network> network = network_from_parts(parts_of(arguments));
    if (!network) return nullptr;
    Result<Bytes> bytes = without_gil([&] { return write_network_to_bytes(*network); });
    if (!bytes) return raise_core_error(bytes.error());
    // Python gets its own copy, so for a moment the output exists twice in memory. A failed
    // allocation returns null with the exception already set.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                     static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* validate_schema(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 6> kNames = {
        "node_fields", "link_fields", "banner", "run_id", "zones", "left_drive"};
    // The indexes follow this function's own name list, not Part: the field lists are 0 and 1, the
    // header values 2 to 5, and only the field lists are required.
    Arguments<6> arguments;
    if (!bind_arguments("validate_schema", args, kwargs, kNames, 2, arguments)) return nullptr;
    HeaderArguments header;
    if (!convert_header_arguments(arguments[2], arguments[3], arguments[4], arguments[5], header)) {
        return nullptr;
    }
    std::vector<FieldSpec> node_specs;
    if (!parse_field_specs(arguments[0], node_specs)) return nullptr;
    std::vector<FieldSpec> link_specs;
    if (!parse_field_specs(arguments[1], link_specs)) return nullptr;
    // As in the writers, header types are checked before the field lists and header rules after
    // them.
    auto prepared = prepare(std::move(header));
    if (!prepared) return raise_core_error(prepared.error());
    // There is no data to derive sizes from, so a string field declared without a size is returned
    // without one.
    return make_network_schema_result(field_records(node_specs), field_records(link_specs),
                                      std::move(*prepared));
}

}  // namespace quorvale::py
