// quorvale._arrow.read: a whole network into Arrow tables, decoded on several threads with the
// interpreter lock released, without a Python object per value.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/shared/args.hpp"
#include "bindings/shared/errors.hpp"
#include "bindings/shared/fields.hpp"
#include "bindings/shared/numpy_exchange.hpp"
#include "bindings/shared/pyref.hpp"
#include "bindings/shared/read_input.hpp"
#include "bindings/shared/signal_check.hpp"
#include "bindings/shared/signature.hpp"
#include "core/io/reader.hpp"
#include "entry_points.hpp"
#include "export.hpp"
#include "tables.hpp"

namespace quorvale::arrow {

namespace {

// The prose half of the docstring. It spells out the parameters and defaults declared in kRead, so
// the two have to be changed together.
constexpr const char kReadProse[] =
    "Read a whole network into Arrow tables.\n\n"
    "`source` is a path (str or os.PathLike) or an object with the buffer protocol (bytes,\n"
    "bytearray, memoryview, a NumPy uint8 array, ...), which is read in place and must not\n"
    "change while the read runs.  `node_fields` and `link_fields` name the fields to read, as\n"
    "_NetworkCore.open_fields takes them (file order is kept; None reads every field).\n"
    "`threads` is the number of threads that decode rows: None uses the cores this process may\n"
    "run on, 1 decodes on the calling thread alone.  `text` lays out the text columns: 'large'\n"
    "(Arrow large_string, the default) or 'view' (Arrow string_view, the layout polars keeps\n"
    "texts in, so that polars takes them as they are).  The interpreter lock is released while\n"
    "the file is read and decoded.\n\n"
    "Returns a ReadResult whose `nodes` and `links` are ArrowTable objects that pyarrow, polars\n"
    "and DuckDB take without copying.  Errors are those of _NetworkCore.open and from_bytes:\n"
    "QuorvaleIoError, QuorvaleParseError or QuorvaleValidationError with the same kind, offset\n"
    "and message.\n\n"
    "Example:\n\n"
    "    >>> import pyarrow as pa\n"
    "    >>> from quorvale import _arrow\n"
    "    >>> result = _arrow.read(\"city.net\", link_fields=[\"speed\", \"name\"])\n"
    "    >>> links = pa.table(result.links)\n"
    "    >>> links.column_names\n"
    "    ['A', 'B', 'speed', 'name']\n"
    "    >>> _arrow.read(open(\"city.net\", \"rb\").read(), threads=1).nodes.num_rows\n"
    "    1200\n";

constexpr const char kSourceExpected[] = "a str or os.PathLike path, or a bytes-like object";

// The source of a read, converted with the interpreter lock held: a path, or bytes read in
// place, whose buffer `holder` keeps exported until the read is over.
struct ReadSource {
    // For a bytes-like object this refers to memory that holder keeps exported, so holder must not
    // be reset before reading has ended. For a path, holder stays empty.
    ByteSource source;
    py::PyRef holder;
};

// The method is looked up on the type, as Python does for special methods, so an attribute set on
// an instance does not count. A bytes object is no path here: it is taken as the content of a
// network.
bool is_path(PyObject* value) {
    return PyUnicode_Check(value) ||
           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__fspath__");
}

// Paths are tried first, so an object that offers both __fspath__ and a buffer is opened as a
// file. False means that a Python exception is set.
bool convert_source(PyObject* value, const char* parameter, ReadSource& out) {
    if (is_path(value)) {
        std::string path;
        if (!py::convert_path(value, parameter, path)) return false;
        out.source = ByteSource::file(std::move(path));
        return true;
    }
    std::span<const std::uint8_t> bytes;
    if (!py::borrow_buffer(value, parameter, kSourceExpected, out.holder, bytes)) return false;
    out.source = ByteSource::borrowed(bytes);
    return true;
}

bool convert_text_layout(PyObject* value, const char* parameter, TextLayout& out) {
    // None and a null value both select the default layout.
    if (value == nullptr || value == Py_None) {
        out = TextLayout::large_string;
        return true;
    }
    if (PyUnicode_Check(value)) {
        // The match is exact and case-sensitive. Anything else, a non-string included, ends in the
        // ValueError below: text=3 gives "argument 'text': must be 'large' or 'view', not 3".
        if (PyUnicode_CompareWithASCIIString(value, "large") == 0) {
            out = TextLayout::large_string;
            return true;
        }
        if (PyUnicode_CompareWithASCIIString(value, "view") == 0) {
            out = TextLayout::string_view;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "argument '%s': must be 'large' or 'view', not %R", parameter,
                 value);
    return false;
}

// The field lists are those of _NetworkCore.open_fields, here optional.
constexpr auto kRead = py::signature(
    "read", py::Receiver::none, py::Slash::no, py::Param<ReadSource>{"source", convert_source},
    py::optional_of<py::kNodeNames>(), py::optional_of<py::kLinkNames>(), kThreads,
    py::keyword_only(py::Param<TextLayout>{"text", convert_text_layout, "'large'"}));

// The two tables made ready for Arrow, with the interpreter lock released.
struct ExportedTables {
    // Both pointers stay null unless the read succeeds.
    std::shared_ptr<const ExportTable> nodes;
    std::shared_ptr<const ExportTable> links;
};

// Needs the interpreter lock and a network whose tables have been exported already: their buffers
// now belong to `tables`, while the schemas, header and two matrices are still taken from the
// network. It moves from both arguments, so it can run once per read. A null return means that a
// step failed with its exception set.
PyObject* make_result(Network& network, ExportedTables& tables) {
    ReadResultValue value;
    value.header = {std::move(network.header.banner), std::move(network.header.run_id),
                    network.header.zones, network.header.left_drive};
    value.node_fields = py::field_specs(network.node_table.table.schema());
    value.link_fields = py::field_specs(network.link_table.table.schema());
    value.speed_table.reset(py::make_table_matrix(network.speed_table));
    if (!value.speed_table) return nullptr;
    value.capacity_table.reset(py::make_table_matrix(network.capacity_table));
    if (!value.capacity_table) return nullptr;
    value.nodes.reset(make_arrow_table(std::move(tables.nodes)));
    if (!value.nodes) return nullptr;
    value.links.reset(make_arrow_table(std::move(tables.links)));
    if (!value.links) return nullptr;
    return make_read_result(std::move(value));
}

}  // namespace

const char* const kReadDoc = py::kDocstring<kRead, kReadProse>.data();

// Works in three stages: arguments are converted with the lock held, the file is decoded and
// exported without it, and the Python objects are made once it is held again. Exceptions thrown
// here reach the guard that module.cpp wraps around this function.
PyObject* read(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::Call<kRead> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    // Every argument is converted before anything is opened.
    ReadSource source;
    // The numbers given to convert follow the order of the parameters in kRead: 0 source, 1 and 2
    // the field lists, 3 threads, 4 text. Reordering the signature means renumbering them.
    if (!call.convert<0>(source)) return nullptr;
    ReadOptions options;
    if (!call.convert<1>(options.node_fields) || !call.convert<2>(options.link_fields) ||
        !call.convert<3>(options.threads)) {
        return nullptr;
    }
    TextLayout layout = TextLayout::large_string;
    if (!call.convert<4>(layout)) return nullptr;
    // The layout is settled at reading: the export functions take no layout and keep the one the
    // texts were read in.
    options.text_views = layout == TextLayout::string_view;

    // A FIFO with no writer blocks in open or read: Ctrl-C must still reach the caller.
    py::SignalCheck signals;
    // Set before the source is moved into read_network, and `signals` is declared outside the
    // lambda so that it lasts as long as the read.
    source.source.interrupt = signals.check();
    ExportedTables tables;
    Result<Network> network = py::without_gil([&] {
        // Moves the byte source but not the holder, which stays in this frame and keeps borrowed
        // bytes exported while the threads decode.
        Result<Network> read = read_network(std::move(source.source), options);
        // Exporting belongs in here too, as it touches no Python object. It empties the two tables
        // of the network, which is still returned for its header, schemas and matrices.
        if (read) {
            tables.nodes = export_nodes(read->node_table);
            tables.links = export_links(read->link_table);
        }
        return read;
    });
    source.holder.reset();  // the buffer is free again: the columns hold copies of its texts
    // Comes before the test of the network, so an exception from a signal handler wins over the
    // error of the read it interrupted, and a finished result is dropped as well.
    if (signals.reraise()) return nullptr;
    // The network may be dereferenced only past this test.
    if (!network) return py::raise_core_error(network.error());
    return make_result(*network, tables);
}

}  // namespace quorvale::arrow
