// quorvale._arrow.open_table and TableStream: one table of a network handed over in record
// batches, through the Arrow C stream interface or one batch at a time.  The stream's callbacks
// are plain C++: Arrow consumers call them from their own threads, without the interpreter lock.
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bindings/shared/args.hpp"
#include "bindings/shared/classes.hpp"
#include "bindings/shared/errors.hpp"
#include "bindings/shared/pyref.hpp"
#include "bindings/shared/read_input.hpp"
#include "bindings/shared/signature.hpp"
#include "core/format/text.hpp"
#include "core/io/table_stream.hpp"
#include "entry_points.hpp"
#include "export.hpp"
#include "tables.hpp"

namespace quorvale::arrow {
namespace {

using py::PyRef;

using BatchResult = Result<std::optional<DecodedRecord>>;

// The decoded fields in the order the names were listed, each name the first field bearing it;
// file order when no names were given.
std::vector<std::size_t> listed_order(const std::vector<FieldDefinition>& decoded,
                                      const std::optional<std::vector<std::string>>& names) {
    std::vector<std::size_t> order;
    if (!names) {
        for (std::size_t i = 0; i < decoded.size(); ++i) order.push_back(i);
        return order;
    }
    // Names lead and fields follow: with decoded fields {a, b, c} and names {c, a, c}, the result
    // is {2, 0}. The second c is already in the order and is dropped, which
    // StreamState::exportable() relies on, since it moves each listed column out and could not
    // take one twice. A name that matches no field adds nothing and raises nothing here.
    for (const std::string& name : *names) {
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            if (decoded[i].name != name) continue;
            if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
            // Stopping at the first match means that, of two fields with one name, the later is
            // listed only when no names were given.
            break;
        }
    }
    return order;
}

// The table's columns with no rows: what the schema of every batch is made from.
std::shared_ptr<const ExportTable> empty_table(const TableStream& stream,
                                               const std::vector<std::size_t>& order) {
    // Consumers are given this schema once and read every batch by it, so names, types and order
    // here have to agree with what export_nodes() and export_links() make of a batch.
    auto table = std::make_shared<ExportTable>();
    const bool nodes = stream.table() == TableKind::nodes;
    for (const char* name :
         nodes ? std::vector<const char*>{"N"} : std::vector<const char*>{"A", "B"}) {
        ExportColumn column;
        column.name = name;
        column.type = ColumnType::int32;
        table->columns.push_back(std::move(column));
    }
    // The entries of `order` index decoded_fields(), and exportable() uses the same numbers on a
    // batch's columns, so both sides come out in one order.
    for (std::size_t i : order) {
        const FieldDefinition& field = stream.decoded_fields()[i];
        ExportColumn column;
        column.name = field.name;
        if (field.field_type == FieldType::numeric) {
            column.type = ColumnType::float64;
        } else {
            column.type = ColumnType::large_string;
            column.max_size = field.max_size;
        }
        table->columns.push_back(std::move(column));
    }
    return table;
}

// What a TableStream object, and every Arrow stream exported from it, share.  Batches are taken
// under the mutex, one consumer at a time; with prefetching on, the batch after the one handed
// over is decoded meanwhile on a thread of its own, so at most two batches are held.
class StreamState {
  public:
    // Members are initialised in the order they are declared, not the order written here.
    // empty_table() reads *core_ and order_, so those two must stay declared before schema_.
    // `core` must not be null.
    StreamState(std::unique_ptr<TableStream> core, std::vector<std::size_t> order, bool prefetch)
        : core_(std::move(core)),
          order_(std::move(order)),
          schema_(empty_table(*core_, order_)),
          prefetch_(prefetch) {}
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    // The thread decoding ahead holds a bare pointer to *core_, so it has to be waited for before
    // the members go.
    ~StreamState() { close(); }

    // The next batch as an exportable table, nullopt after the last, or the error of the batch.
    // A stream closed before its end has no batch to give: `closed` is set, and nullopt comes.
    Result<std::optional<std::shared_ptr<const ExportTable>>> next(bool& closed) {
        // The lock is held while a batch is decoded, not just while it is handed over. Callers on
        // several threads therefore get whole batches in file order, each batch going to one of
        // them, and close() and counters() wait their turn.
        std::lock_guard lock(mutex_);
        // A missing core_ has two meanings, and ended_ tells them apart: closed after the last
        // batch or an error gives plain nullopt, closed with batches still to come also sets
        // `closed`. Without it a cut-off stream would look like a finished one.
        closed = core_ == nullptr && !ended_;
        if (core_ == nullptr) return std::nullopt;
        // get() waits for the thread, rethrows what it threw and leaves ahead_ without a state.
        // The direct call is made only when no decode is under way, so core_ is never used by two
        // threads at once.
        BatchResult batch = ahead_.valid() ? ahead_.get() : core_->next_batch();
        // Both the end and an error return before the prefetch below, so no thread is started past
        // them. An error met while decoding ahead stays in the future until its own batch is asked
        // for.
        if (!batch || !*batch) ended_ = true;
        if (!batch) return fail(std::move(batch).error());
        if (!*batch) return std::nullopt;
        if (prefetch_) {
            try {
                // The launch policy is given because the default one may put the work off until
                // get(), which would decode nothing ahead. The lambda takes no lock: it can use
                // the bare pointer because next(), close() and counters() each wait for it before
                // they touch core_.
                ahead_ = std::async(std::launch::async,
                                    [core = core_.get()] { return core->next_batch(); });
            } catch (const std::system_error&) {
                prefetch_ = false;  // no thread to be had: the next batch is decoded when asked
            }
        }
        // Converting comes after the launch so that it runs beside the next decode. It touches
        // only the batch just taken, order_ and nodes_, none of which the other thread uses.
        return exportable(std::move(**batch));
    }

    // Waits for a batch being decoded ahead and lets the file go; later batches are none.
    void close() {
        std::lock_guard lock(mutex_);
        // wait() rather than get(): a batch or exception nobody asked for is dropped with the
        // future, not raised from here or from the destructor. The wait must come before core_ is
        // reset, as the thread is still reading through it. A second close() finds no future and
        // no core_ and changes nothing.
        if (ahead_.valid()) ahead_.wait();
        ahead_ = {};
        // The counters stay readable after the file is gone.
        if (core_ != nullptr) last_counters_ = core_->counters();
        core_.reset();
    }

    StreamCounters counters() {
        std::lock_guard lock(mutex_);
        // Waiting keeps the counters from being read while the other thread advances them. The
        // future stays valid after wait(), so next() still gets its batch. With batches of 1000
        // rows and prefetching on, a caller who has taken one batch of a long table sees 2000
        // rows.
        if (ahead_.valid()) ahead_.wait();
        if (core_ != nullptr) last_counters_ = core_->counters();
        return last_counters_;
    }

    // No lock is needed for this or nodes(): both values are set in the constructor and never
    // change, so they can be read during a decode and after close().
    const std::shared_ptr<const ExportTable>& schema() const { return schema_; }
    bool nodes() const { return nodes_; }

  private:
    // The batch is consumed: its columns are moved out one by one into the listed order, and
    // columns and schema are replaced together so that position k means the same field in both. An
    // order_ of {1, 0} swaps two fields. The identifiers are not in order_ and stay in `rows` for
    // the place_ functions.
    std::shared_ptr<const ExportTable> exportable(DecodedRecord&& rows) {
        std::vector<Column> columns;
        std::vector<FieldDefinition> fields;
        columns.reserve(order_.size());
        for (std::size_t i : order_) {
            columns.push_back(std::move(rows.columns[i]));
            fields.push_back(rows.schema[i]);
        }
        rows.columns = std::move(columns);
        rows.schema = Schema(std::move(fields));
        if (nodes_) {
            NodeTable table;
            place_node_rows(table, std::move(rows));
            return export_nodes(table);
        }
        LinkTable table;
        place_link_rows(table, std::move(rows));
        return export_links(table);
    }

    // Guards core_, ahead_, prefetch_, ended_ and last_counters_. The other members are fixed once
    // the constructor is done.
    std::mutex mutex_;
    std::unique_ptr<TableStream> core_;
    std::vector<std::size_t> order_;  // the decoded fields, in the order the batches give them
    std::shared_ptr<const ExportTable> schema_;
    // Kept as a copy because it is still wanted once close() has reset core_. Its initialiser
    // reads core_, so it must be declared after it.
    bool nodes_ = core_->table() == TableKind::nodes;
    bool prefetch_;
    bool ended_ = false;  // the last batch, or an error, has been handed over
    // Refreshed by counters() and one last time by close(), then returned unchanged.
    StreamCounters last_counters_;
    std::future<BatchResult> ahead_;  // declared after core_: it ends first
};

// ---- the Arrow C stream ----

struct ExportedStream {
    // A share of its own, so an exported stream goes on working after the Python object it came
    // from is gone.
    std::shared_ptr<StreamState> state;
    // Owns the text that exported_get_last_error() points into, so it has to live as long as the
    // stream and not just for one callback.
    std::string last_error;
};

// The schema does not depend on the open file, so a consumer may ask for it before, between or
// after batches, even on a closed stream, and gets a fresh export each time.
int exported_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto* own = static_cast<ExportedStream*>(stream->private_data);
    if (export_schema(*own->state->schema(), out)) return 0;
    own->last_error = "out of memory while exporting a schema";
    return ENOMEM;
}

int exported_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* own = static_cast<ExportedStream*>(stream->private_data);
    // The caller is C code, through which no exception may pass, so everything thrown below,
    // including what the decoding thread threw, becomes an errno value and a text.
    try {
        bool closed = false;
        auto batch = own->state->next(closed);
        // Has to be tested before the end of the stream: `batch` holds nullopt in both cases, and
        // taking this one for the end would hand the consumer a short table without a word.
        if (closed) {
            own->last_error = "the stream was closed before its last batch";
            return EIO;
        }
        if (!batch) {
            // Copied, because `batch` and its error are gone when this function returns.
            own->last_error = batch.error().message();
            return EIO;
        }
        if (!*batch) {
            out->release = nullptr;  // the end of the stream
            return 0;
        }
        // The batch is wrapped as a stream of its own, whose single array is pulled into `out`.
        // The wrapper can be released at once, since in the Arrow C stream interface an array does
        // not depend on the stream that produced it. It is released before `status` is looked at
        // so that both outcomes free it.
        ArrowArrayStream one{};
        if (!export_stream(std::move(**batch), &one)) throw std::bad_alloc();
        const int status = one.get_next(&one, out);
        one.release(&one);
        if (status != 0) throw std::bad_alloc();
        return 0;
    } catch (const std::bad_alloc&) {
        own->last_error = "out of memory while reading a record batch";
        return ENOMEM;
    } catch (...) {
        own->last_error = "internal error while reading a record batch";
        return EIO;
    }
}

const char* exported_get_last_error(ArrowArrayStream* stream) {
    auto* own = static_cast<ExportedStream*>(stream->private_data);
    // The pointer stays good until a later failure replaces the text or the stream is released. A
    // later success does not clear the text, so it means something only right after a callback
    // returned an error.
    return own->last_error.empty() ? nullptr : own->last_error.c_str();
}

void exported_release(ArrowArrayStream* stream) {
    // Dropping the last share runs ~StreamState(), so this can block until the batch being decoded
    // ahead is done.
    delete static_cast<ExportedStream*>(stream->private_data);
    // A null `release` is how the Arrow C interfaces mark a structure as released;
    // free_stream_capsule() tests for it.
    stream->release = nullptr;
}

// ---- the TableStream class ----

struct StreamValue {
    std::shared_ptr<StreamState> state;
};

StreamState& state_of(PyObject* self) {
    // The reference is borrowed from `self`. Functions that give up the interpreter lock copy the
    // shared_ptr instead, because `self` may be freed by another thread in the meantime.
    return *py::instance_value<StreamValue>(self).state;
}

PyObject* stream_export(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    static constexpr std::array<py::Parameter, 1> kParameters = {{{"requested_schema"}}};
    py::Arguments<1> arguments;
    if (!py::bind_fast_arguments("__arrow_c_stream__", args, nargs, kwnames, kParameters,
                                 arguments)) {
        return nullptr;
    }
    // A requested schema is a wish the producer may leave unmet, as for ArrowTable.
    auto stream = std::make_unique<ArrowArrayStream>();
    auto own = std::make_unique<ExportedStream>();
    // Only the share is copied and no batch is read. Two exports of one object draw on the same
    // batches, so each consumer sees just those it asked for first.
    own->state = py::instance_value<StreamValue>(self).state;
    stream->get_schema = &exported_get_schema;
    stream->get_next = &exported_get_next;
    stream->get_last_error = &exported_get_last_error;
    stream->release = &exported_release;
    // From here the ExportedStream belongs to the structure and is freed through its `release`,
    // which is why that callback is set beforehand.
    stream->private_data = own.release();
    PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsule, &free_stream_capsule);
    if (capsule == nullptr) {
        // `release` frees the private data and the unique_ptr the structure itself. On success the
        // capsule's destructor takes over both jobs.
        stream->release(stream.get());
        return nullptr;
    }
    stream.release();
    return capsule;
}

PyObject* stream_schema(PyObject* self) {
    auto schema = std::make_unique<ArrowSchema>();
    // The interpreter lock is kept, as schema() takes no mutex and so cannot wait for a decode.
    if (!export_schema(*state_of(self).schema(), schema.get())) return PyErr_NoMemory();
    PyObject* capsule = PyCapsule_New(schema.get(), kSchemaCapsule, &free_schema_capsule);
    if (capsule == nullptr) {
        schema->release(schema.get());
        return nullptr;
    }
    schema.release();
    return capsule;
}

PyObject* stream_read_next(PyObject* self) {
    // The state outlives the call even if another thread drops the object meanwhile.
    std::shared_ptr<StreamState> state = py::instance_value<StreamValue>(self).state;
    bool closed = false;
    // next() may wait for another consumer's whole decode before starting its own, and other
    // Python threads should run meanwhile. Exceptions and Python objects are made only below, with
    // the lock held again.
    auto batch = py::without_gil([&] { return state->next(closed); });
    // `closed` comes first because it arrives together with an empty batch, which would otherwise
    // be returned as None, the sign of a regular end.
    if (closed) {
        PyErr_SetString(PyExc_ValueError, "the stream was closed before its last batch");
        return nullptr;
    }
    if (!batch) return py::raise_core_error(batch.error());
    if (!*batch) Py_RETURN_NONE;
    return make_arrow_table(std::move(**batch));
}

PyObject* stream_close(PyObject* self) {
    std::shared_ptr<StreamState> state = py::instance_value<StreamValue>(self).state;
    // The wait for a batch decoded ahead happens with the interpreter lock released.
    py::without_gil([&] { state->close(); });
    Py_RETURN_NONE;
}

// One getter body for all counters, the member pointer choosing the field. Each access takes its
// own snapshot, so two counters read one after the other may belong to different moments if
// another thread takes a batch in between.
template <std::uint64_t StreamCounters::* Member>
PyObject* stream_counter(PyObject* self) {
    std::shared_ptr<StreamState> state = py::instance_value<StreamValue>(self).state;
    const StreamCounters counters = py::without_gil([&] { return state->counters(); });
    return PyLong_FromUnsignedLongLong(counters.*Member);
}

PyObject* stream_column_names(PyObject* self) {
    const ExportTable& table = *state_of(self).schema();
    // Taken from the schema, so it works before the first batch and after close(). If a name fails
    // to convert, the PyRef frees the partly filled list, whose unset slots are null and allowed
    // for by its deallocator.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(table.columns.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        PyRef name = py::text_to_python(table.columns[i].name);
        if (!name) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name.release());  // steals
    }
    return list.release();
}

PyObject* stream_repr(PyObject* self) {
    // Uses only what is fixed at construction, so printing a stream never waits for a batch.
    StreamState& state = state_of(self);
    std::string text =
        state.nodes() ? "TableStream(nodes, column_names=[" : "TableStream(links, column_names=[";
    const ExportTable& table = *state.schema();
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (i != 0) text += ", ";
        text += quoted(table.columns[i].name);
    }
    text += "])";
    return py::text_to_python(text).release();
}

constexpr const char kStreamClassDoc[] =
    "One table of a network read in record batches, made by quorvale._arrow.open_table.\n\n"
    "It implements the Arrow PyCapsule stream interface (__arrow_c_stream__), so pyarrow,\n"
    "polars and DuckDB read it as a stream of record batches; read_next_batch() hands over one\n"
    "batch at a time as an ArrowTable.  Both take batches from the same place: a batch goes to\n"
    "whoever asks first.  The columns are those of a whole read (N, or A and B, then the fields\n"
    "read).  A batch's error (QuorvaleParseError, ...) is raised when that batch is asked for,\n"
    "with the kind, message and offset of a whole read.  close() lets the file go.  The\n"
    "counters rows_decoded, values_decoded, bytes_decoded and bytes_read tell how much of the\n"
    "table's record has been gone through, a batch decoded ahead included.\n\n"
    "Example:\n\n"
    "    >>> stream = quorvale._arrow.open_table(\"city.net\", \"links\", [\"speed\"])\n"
    "    >>> stream.read_next_batch().column_names\n"
    "    ['A', 'B', 'speed']\n";

// CPython takes the line before "--" as the signature, shows it as __text_signature__ and cuts it
// from __doc__. It must start with the method's name, and its parameters should match what
// stream_export() binds.
constexpr const char kExportDoc[] =
    "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
    "The batches not taken yet as a PyCapsule named \"arrow_array_stream\" holding an Arrow C\n"
    "ArrowArrayStream, whose callbacks may run on any thread without the interpreter lock.\n"
    "`requested_schema` is accepted and left unmet.\n\n"
    "Example:\n\n"
    "    >>> pyarrow.RecordBatchReader.from_stream(stream).read_all()\n";

constexpr const char kSchemaMethodDoc[] =
    "__arrow_c_schema__($self, /)\n--\n\n"
    "The schema of the batches as a PyCapsule named \"arrow_schema\".\n\n"
    "Example:\n\n"
    "    >>> pyarrow.schema(stream)\n";

constexpr const char kReadNextDoc[] =
    "read_next_batch($self, /)\n--\n\n"
    "The next batch as an ArrowTable, or None after the last; decoded with the interpreter lock\n"
    "released.  The first error in file order is raised when its batch is asked for; the stream\n"
    "is over after it.  A stream closed before its end raises ValueError.\n\n"
    "Example:\n\n"
    "    >>> stream.read_next_batch().num_rows\n"
    "    65536\n";

constexpr const char kCloseDoc[] =
    "close($self, /)\n--\n\n"
    "Lets the file go.  A stream closed before its end gives no more batches: read_next_batch()\n"
    "raises ValueError, and an Arrow consumer gets an error, so that no batch goes missing\n"
    "unnoticed.\n\n"
    "Example:\n\n"
    "    >>> stream.close()\n";

}  // namespace

PyType_Spec* table_stream_spec() {
    // These arrays are static because the type object goes on pointing into the method and getset
    // tables for as long as it exists. The all-null entries mark where each table ends.
    static PyMethodDef methods[] = {
        {"__arrow_c_stream__", py::method_function(&py::guarded_fast<stream_export>),
         METH_FASTCALL | METH_KEYWORDS, kExportDoc},
        {"__arrow_c_schema__", py::method_function(&py::guarded_noargs<stream_schema>), METH_NOARGS,
         kSchemaMethodDoc},
        {"read_next_batch", py::method_function(&py::guarded_noargs<stream_read_next>), METH_NOARGS,
         kReadNextDoc},
        {"close", py::method_function(&py::guarded_noargs<stream_close>), METH_NOARGS, kCloseDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    // A null setter makes an attribute read-only. The counters go through StreamState::counters()
    // and may wait for a decode, while column_names does not.
    static PyGetSetDef getset[] = {
        {"column_names", &py::guarded_getter<stream_column_names>, nullptr,
         "The column names of every batch, the identifiers first, as a new list.", nullptr},
        {"rows_decoded", &py::guarded_getter<stream_counter<&StreamCounters::rows>>, nullptr,
         "Rows of the table walked and decoded so far.", nullptr},
        {"values_decoded", &py::guarded_getter<stream_counter<&StreamCounters::values>>, nullptr,
         "Values placed in columns so far, identifiers included.", nullptr},
        {"bytes_decoded", &py::guarded_getter<stream_counter<&StreamCounters::bytes>>, nullptr,
         "Bytes of the table's rows walked so far.", nullptr},
        {"bytes_read", &py::guarded_getter<stream_counter<&StreamCounters::bytes_read>>, nullptr,
         "Bytes of the table's rows taken from the source so far.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // Construction from Python is refused because an instance without a StreamState would leave
    // state_of() dereferencing null; instances come from open_table().
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kStreamClassDoc)},
        {Py_tp_new, py::slot_function(&py::refuse_construction)},
        {Py_tp_dealloc, py::slot_function(&py::dealloc_instance<StreamValue>)},
        {Py_tp_repr, py::slot_function(&py::guarded_unary<stream_repr>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._arrow.TableStream", py::instance_size<StreamValue>(), 0,
                               py::kClassFlags, slots};
    return &spec;
}

namespace {

constexpr const char kOpenTableProse[] =
    "Open one table of a network to read it in record batches.\n\n"
    "`source` is a path (str or os.PathLike) or a bytes-like object (copied once).  `table` is\n"
    "\"nodes\" or \"links\".  `columns` names the fields to read, which come in the order\n"
    "listed after the identifiers (None reads every field, in file order).  `batch_size` is\n"
    "the most rows a batch holds.  `threads` is the number of threads that decode rows: None\n"
    "uses the cores this process may run on and decodes the next batch ahead while the last\n"
    "is used; 1 decodes on the thread that asks, ahead of nothing.  The head of the file is\n"
    "read here: its errors, and a name no field bears, are raised at once; the rows are read\n"
    "as the batches are asked for.  The links are found without decoding the node rows.\n\n"
    "Example:\n\n"
    "    >>> import pyarrow as pa\n"
    "    >>> stream = quorvale._arrow.open_table(\"city.net\", \"links\", batch_size=1000)\n"
    "    >>> reader = pa.RecordBatchReader.from_stream(stream)\n"
    "    >>> sum(batch.num_rows for batch in reader)\n"
    "    48210\n";

bool convert_table(PyObject* value, const char* parameter, TableKind& out) {
    std::string name;
    // The converters share one contract: false means that a Python exception is set, since
    // open_table() then returns nullptr without raising anything itself.
    if (!py::convert_str(value, parameter, name)) return false;
    // The match is exact, so "Nodes" or "link" is refused.
    if (name == "nodes" || name == "links") {
        out = name == "nodes" ? TableKind::nodes : TableKind::links;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "argument '%s': expected 'nodes' or 'links', not %R", parameter,
                 value);
    return false;
}

bool convert_batch_size(PyObject* value, const char* parameter, std::size_t& out) {
    // Null stands for an argument that was not given.
    if (value == nullptr) {
        out = TableStreamOptions{}.batch_rows;
        return true;
    }
    std::uint64_t rows = 0;
    // The limit is 2 to the 40th, 1,099,511,627,776 rows. Zero is caught separately below, with a
    // message of its own.
    if (!py::convert_unsigned(value, parameter, std::uint64_t{1} << 40, rows)) return false;
    if (rows == 0) {
        PyErr_Format(PyExc_ValueError, "argument '%s': a batch holds one row at least", parameter);
        return false;
    }
    out = static_cast<std::size_t>(rows);
    return true;
}

bool convert_stream_source(PyObject* value, const char* parameter, ByteSource& out) {
    // str has no __fspath__ and needs its own test. The attribute is looked up on the type, as
    // os.fspath() does, so one set on a single instance does not count. Bytes are taken as
    // content, never as a file name: b"city.net" is a network of eight bytes.
    if (PyUnicode_Check(value) ||
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__fspath__")) {
        return py::convert_path_input(value, parameter, out);
    }
    return py::convert_bytes_input(value, parameter, out);
}

constexpr py::Param<std::vector<std::string>> kColumns{"columns", py::convert_name_list};

// The position of a parameter here is the index open_table() passes to call.convert, from 0 for
// source to 4 for threads, so the two must change together. The text "65536" is not what
// convert_batch_size() uses for a missing argument; that is TableStreamOptions{}.batch_rows, and
// the two should agree.
constexpr auto kOpenTable = py::signature(
    "open_table", py::Receiver::none, py::Slash::no,
    py::Param<ByteSource>{"source", convert_stream_source},
    py::Param<TableKind>{"table", convert_table}, py::optional_of<kColumns>(),
    py::keyword_only(py::Param<std::size_t>{"batch_size", convert_batch_size, "65536"}), kThreads);

}  // namespace

const char* const kOpenTableDoc = py::kDocstring<kOpenTable, kOpenTableProse>.data();

PyObject* open_table(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    py::Call<kOpenTable> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    ByteSource source;
    // Only a starting value: `table` is required, and convert<1> overwrites it or the call fails.
    TableKind table = TableKind::links;
    TableStreamOptions options;
    // Conversion stops at the first failure, so with several bad arguments the earliest in the
    // signature is the one reported.
    if (!call.convert<0>(source) || !call.convert<1>(table) || !call.convert<2>(options.fields) ||
        !call.convert<3>(options.batch_rows) || !call.convert<4>(options.read.threads)) {
        return nullptr;
    }
    // This and the copy of the names are taken now because `options` is moved into
    // TableStream::open() below. Any thread setting other than exactly 1 turns prefetching on.
    const bool prefetch = options.read.threads != 1;
    const std::optional<std::vector<std::string>> names = options.fields;
    // No interrupt check is handed to the source: the stream reads on after this call returns,
    // on threads of Arrow consumers, where no signal handler may run.
    auto stream = py::without_gil(
        [&] { return TableStream::open(std::move(source), table, std::move(options)); });
    if (!stream) return py::raise_core_error(stream.error());
    PyTypeObject* type = arrow_class(ArrowClassId::table_stream);
    if (type == nullptr) return nullptr;
    // A statement of its own, so that decoded_fields() is read before *stream is moved from in the
    // next one.
    std::vector<std::size_t> order = listed_order((*stream)->decoded_fields(), names);
    return py::new_instance_of(type, StreamValue{std::make_shared<StreamState>(
                                         std::move(*stream), std::move(order), prefetch)});
}

}  // namespace quorvale::arrow
