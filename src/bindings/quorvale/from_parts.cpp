// _NetworkCore's static methods that write a network from Python parts (arrays, string
// sequences, field lists, header values), and check field lists and header values alone.
#include "from_parts.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "bindings/shared/args.hpp"
#include "bindings/shared/errors.hpp"
#include "bindings/shared/numpy_exchange.hpp"
#include "bindings/shared/pyref.hpp"
#include "bindings/shared/write_parts.hpp"
#include "core/format/text.hpp"
#include "core/io/value_rules.hpp"
#include "core/model/network.hpp"

namespace quorvale::py {
namespace {

// The write parameters after `path`, in their order.
enum Part : std::size_t {
    // Each value indexes both kPartParameters and the span given to network_from_parts, so a new
    // part needs the same position in both. The static_assert below compares the totals, not the
    // order.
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
    part_count,
};

// Every object an iterable yields, in order; the iterable's own exceptions pass unchanged.
bool collect(PyObject* iterable, const char* /*parameter*/, std::vector<PyRef>& out) {
    PyRef iterator(PyObject_GetIter(iterable));
    // A non-iterable argument ends here with the TypeError PyObject_GetIter has set.
    if (!iterator) return false;
    while (PyRef item{PyIter_Next(iterator.get())}) out.push_back(std::move(item));
    // PyIter_Next returns null both at the end and on an error, so only a pending exception tells
    // the two apart. After an error, out still holds the items collected before it.
    return PyErr_Occurred() == nullptr;
}

bool accept_ids(PyObject* value, const char* parameter, PyRef& out) {
    // accept_int32_vector reports failure as a null reference; this turns it into the bool that a
    // Param converter returns.
    out = accept_int32_vector(value, parameter);
    return static_cast<bool>(out);
}

// The parameters of a network given in parts, in the order of Part.
constexpr auto kPartParameters = std::tuple_cat(
    std::tuple{
        Param<PyRef>{"node_ids", accept_ids},
        kNodeFields,
        Param<std::vector<PyRef>>{"node_columns", collect},
        Param<PyRef>{"link_a", accept_ids},
        Param<PyRef>{"link_b", accept_ids},
        kLinkFields,
        Param<std::vector<PyRef>>{"link_columns", collect},
    },
    kLookupTableParameters, kHeaderParameters);
// Seven parameters listed above, two lookup tables and four header values make 13, the value of
// part_count.
static_assert(std::tuple_size_v<decltype(kPartParameters)> == part_count);

// The path takes index 0, which shifts the parts to 1 through 13; write_from_parts cuts it off
// again before it uses Part indices.
constexpr auto kWriteFromParts = signature(
    "write_from_parts", Receiver::none, Slash::no,
    std::tuple_cat(std::tuple{Param<std::string>{"path", convert_path}}, kPartParameters));
constexpr auto kToBytesFromParts =
    signature("to_bytes_from_parts", Receiver::none, Slash::no, kPartParameters);
// The two field lists come first (0 and 1), then the four header values (2 to 5); validate_schema
// relies on these positions.
constexpr auto kValidateSchema =
    signature("validate_schema", Receiver::none, Slash::no,
              std::tuple_cat(std::tuple{kNodeFields, kLinkFields}, kHeaderParameters));

// Converts the part I with its parameter's converter.
template <std::size_t I, class T>
bool convert_part(std::span<PyObject* const, part_count> parts, T& out) {
    // One index picks both the converter and the argument, so a part cannot be paired with another
    // part's converter.
    return convert_argument(std::get<I>(kPartParameters), parts[I], out);
}
// Gives messages the name from the parameter's own declaration, so a rename there carries through.
template <std::size_t I>
constexpr const char* part_name = std::get<I>(kPartParameters).name;

// Raises the exception of a core error; for functions that return an optional.
std::nullopt_t raise_core_failure(const CoreError& error) {
    // Only the exception matters here: the null result is dropped, since the callers return an
    // empty optional instead.
    raise_core_error(error);
    return std::nullopt;
}

// Returning false lets a converter raise and fail in a single return statement; raise_type_error
// does the same.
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
    // Both GetItem calls check the index, so a container shorter than the size read earlier gives
    // an IndexError, not a read past its end.
    if (PyList_CheckExact(sequence)) return PyList_GetItem(sequence, i);
    if (PyTuple_CheckExact(sequence)) return PyTuple_GetItem(sequence, i);
    // Other sequences may create the item on demand, so holder can be its only owner and must
    // outlive the use of the returned pointer.
    holder.reset(PySequence_GetItem(sequence, i));
    return holder.get();
}

// Encodes each item as UTF-8 into a local column and hands it to out only when every check has
// passed, so a failure leaves out as it was.
bool convert_string_column(PyObject* object, const std::string& label, std::size_t expected,
                           StringValues& out) {
    // Three outcomes: negative means an exception is already set, zero means not a sequence, and
    // positive means go on.
    const int sequence = is_sequence(object);
    if (sequence < 0) return false;
    if (sequence == 0) return raise_not_strings(label);
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return false;
    StringValues texts;
    // The byte count is known only once every item is encoded; the texts grow as they come.
    texts.reserve(static_cast<std::size_t>(size), 0);
    for (Py_ssize_t i = 0; i < size; ++i) {
        // Scoped to one iteration: a new reference lives until its text has been appended, then is
        // dropped.
        PyRef holder;
        PyObject* item = sequence_item(object, i, holder);
        if (item == nullptr) return false;
        if (!PyUnicode_Check(item)) return raise_not_strings(label);
        Py_ssize_t length = 0;
        // The buffer belongs to the str object and lives only as long as it does. Taking the
        // length explicitly keeps texts with embedded null characters whole.
        const char* text = PyUnicode_AsUTF8AndSize(item, &length);
        if (text == nullptr) {
            // A str with a lone surrogate has no UTF-8 form; that case becomes the same TypeError
            // as a non-string item. Other failures, such as running out of memory, pass unchanged.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
            PyErr_Clear();
            return raise_not_strings(label);
        }
        texts.push_back(std::string_view(text, static_cast<std::size_t>(length)));
    }
    // The count is checked after the items, so a non-string item is reported before a wrong
    // length. Two strings for three ids end in "must contain 3 values (got 2)".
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
    // Specs and objects are paired by index below, so the counts must agree first. Two node fields
    // with three columns give "node field count 2 does not match node column count 3".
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
        FieldSpec& spec = specs[i];
        PyObject* object = objects[i].get();
        const std::string label = std::string(word) + " column " + quoted(spec.name);
        // A wrong array type is a TypeError raised here; read_float64_column then gets the label
        // and the expected row count for its own checks.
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
        // Derived even when the spec already gives a max_size, so a text too long for any size is
        // refused in both cases.
        const std::optional<std::uint16_t> derived = derive_string_size(texts);
        if (!derived) {
            const ValueFault fault{ValueRule::text_too_long, 0, {}};
            return raise_value_error(value_fault_error(word, spec.name, fault).text());
        }
        // A size given by the caller wins; the derived one only fills a gap. This changes the
        // caller's specs, which network_from_parts then moves into the table.
        if (!spec.max_size) spec.max_size = *derived;
        columns.emplace_back(std::move(texts));
    }
    // Set only once every column has converted, though specs may already have received sizes when
    // a later column fails.
    out = std::move(columns);
    return true;
}

// Converts, checks and assembles; nothing is written here.  Empty with an exception set on
// failure.  `parts` holds the write parameters after `path`, null where not given.
std::optional<Network> network_from_parts(std::span<PyObject* const, part_count> parts) {
    // Every argument of a fixed type first, so that a wrong one is named before any field list
    // or column is looked at.
    PyRef ids_array;
    PyRef a_array;
    PyRef b_array;
    PyRef speed_array;
    PyRef capacity_array;
    HeaderArguments header;
    // The || chain stops at the first failure, so its exception is the one the caller sees and no
    // later converter runs with it pending.
    if (!convert_part<node_ids>(parts, ids_array) || !convert_part<link_a>(parts, a_array) ||
        !convert_part<link_b>(parts, b_array) || !convert_part<speed_table>(parts, speed_array) ||
        !convert_part<capacity_table>(parts, capacity_array) ||
        !convert_header_arguments(parts[banner], parts[run_id], parts[zones], parts[left_drive],
                                  header)) {
        return std::nullopt;
    }

    std::vector<FieldSpec> node_specs;
    std::vector<FieldSpec> link_specs;
    std::vector<PyRef> node_objects;
    std::vector<PyRef> link_objects;
    // Columns are only collected as objects here; their contents wait until the id arrays have
    // given the expected row counts.
    if (!convert_part<node_fields>(parts, node_specs) ||
        !convert_part<link_fields>(parts, link_specs) ||
        !convert_part<node_columns>(parts, node_objects) ||
        !convert_part<link_columns>(parts, link_objects)) {
        return std::nullopt;
    }

    // The sizes of these columns set the row counts: ids for the node columns, a for the link
    // columns.
    IdColumn ids = read_int32_vector(ids_array.get());
    IdColumn a = read_int32_vector(a_array.get());
    IdColumn b = read_int32_vector(b_array.get());
    LookupTable speeds{};
    if (!read_table_matrix(speed_array.get(), part_name<speed_table>, speeds)) return std::nullopt;
    LookupTable capacities{};
    if (!read_table_matrix(capacity_array.get(), part_name<capacity_table>, capacities)) {
        return std::nullopt;
    }

    std::vector<Column> node_data;
    if (!convert_columns("node", node_specs, node_objects, ids.size(), node_data)) {
        return std::nullopt;
    }
    // ids is moved away here, so convert_columns had to read its size first. It also had to fill
    // in the string sizes before the specs are moved.
    auto nodes = build_node_table(std::move(ids), std::move(node_specs), std::move(node_data));
    if (!nodes) return raise_core_failure(nodes.error());

    std::vector<Column> link_data;
    if (!convert_columns("link", link_specs, link_objects, a.size(), link_data)) {
        return std::nullopt;
    }
    auto links =
        build_link_table(std::move(a), std::move(b), std::move(link_specs), std::move(link_data));
    if (!links) return raise_core_failure(links.error());

    // Header values were converted at the start but are prepared only now, so a table error is
    // reported before a core error in the header.
    auto prepared = prepare(std::move(header));
    if (!prepared) return raise_core_failure(prepared.error());
    auto network = assemble_network(std::move(*prepared), speeds, capacities, std::move(*nodes),
                                    std::move(*links));
    if (!network) return raise_core_failure(network.error());
    return std::move(*network);
}

}  // namespace

// The header declares these pointers extern; without that declaration, const at namespace scope
// would give them internal linkage.
const char* const kValidateSchemaDoc = kTextSignature<kValidateSchema>.data();
const char* const kWriteFromPartsDoc = kTextSignature<kWriteFromParts>.data();
const char* const kToBytesFromPartsDoc = kTextSignature<kToBytesFromParts>.data();

PyObject* write_from_parts(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    Call<kWriteFromParts> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    std::string path;
    // Converted before any part, so a bad path is reported first.
    if (!call.convert<0>(path)) return nullptr;
    // Dropping the path leaves a span of exactly part_count values whose indices match Part. The
    // extent is part of the type, so a different count does not compile.
    std::optional<Network> network = network_from_parts(call.values().subspan<1>());
    if (!network) return nullptr;
    // Reached only with a fully assembled network, so no conversion or check error can leave a
    // partly written file.
    return write_network_file(*network, path);
}

PyObject* to_bytes_from_parts(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    Call<kToBytesFromParts> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    // There is no path in this signature, so the bound values already line up with Part.
    std::optional<Network> network = network_from_parts(call.values());
    if (!network) return nullptr;
    return network_bytes(*network);
}

PyObject* validate_schema(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    Call<kValidateSchema> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    // The fixed extent ties the literal indices below to the six parameters of kValidateSchema.
    const std::span<PyObject* const, 6> values = call.values();
    HeaderArguments header;
    // Header values go before the field lists, the same order as in network_from_parts, so both
    // report the same one of two wrong arguments first.
    if (!convert_header_arguments(values[2], values[3], values[4], values[5], header)) {
        return nullptr;
    }
    std::vector<FieldSpec> node_specs;
    if (!call.convert<0>(node_specs)) return nullptr;
    std::vector<FieldSpec> link_specs;
    if (!call.convert<1>(link_specs)) return nullptr;
    // Runs after both lists have converted; its result is moved into the returned object together
    // with the specs.
    auto prepared = prepare(std::move(header));
    if (!prepared) return raise_core_error(prepared.error());
    return make_network_schema_result(std::move(node_specs), std::move(link_specs),
                                      std::move(*prepared));
}

}  // namespace quorvale::py
