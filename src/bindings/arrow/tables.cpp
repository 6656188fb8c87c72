/*
 * Wraps exported tables in Python objects and hands their columns to Arrow consumers through
 * capsules. Each class is described by a static spec listed in kClasses; arrow_class() finds it by
 * ArrowClassId and keeps the type in a slot per class, and the make_ functions fetch the type
 * there before they build an instance. An ArrowTable holds a share of an immutable ExportTable and
 * passes that share to every stream it exports, so the buffers can outlive the object. A
 * ReadResult keeps its two ArrowTable objects beside the header values. The capsule destructors
 * also serve the streams of record batches.
 */
#include "tables.hpp"

#include <array>
#include <string>
#include <utility>

#include "bindings/shared/args.hpp"
#include "bindings/shared/classes.hpp"
#include "bindings/shared/errors.hpp"
#include "bindings/shared/header_attributes.hpp"
#include "bindings/shared/numpy_exchange.hpp"
#include "bindings/shared/once.hpp"
#include "core/format/text.hpp"

namespace quorvale::arrow {

void free_schema_capsule(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
    // A capsule with another name gives null and sets an exception. A destructor has no caller to
    // report to, so the exception is cleared and nothing is freed.
    if (schema == nullptr) {
        PyErr_Clear();
        return;
    }
    // A consumer that imports the schema moves its contents out and leaves `release` null, so only
    // the structure is left to delete. A capsule nobody consumed still owns the contents, which
    // have to be released before the structure holding the callback goes.
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

void free_stream_capsule(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
    if (stream == nullptr) {
        PyErr_Clear();
        return;
    }
    // Null when a consumer has taken the stream over; releasing it here as well would free its
    // private data twice.
    if (stream->release != nullptr) {
        // A stream of batches may wait for one decoded ahead; that takes no Python object.
        py::GilRelease released;
        // The interpreter lock is taken back when `released` leaves this block, before control
        // returns to the interpreter.
        stream->release(stream);
    }
    delete stream;
}

namespace {

using py::PyRef;

// ---- ArrowTable ----

struct TableValue {
    // Pointing to const lets this object and any number of exported streams share one table
    // without locking, as none of them can change it.
    std::shared_ptr<const ExportTable> table;
};

const ExportTable& table_of(PyObject* self) {
    // Borrowed from `self`, so it must not be kept beyond the call; code that needs the table for
    // longer copies the shared_ptr, as table_stream() does.
    return *py::instance_value<TableValue>(self).table;
}

PyObject* table_schema(PyObject* self) {
    auto schema = std::make_unique<ArrowSchema>();
    // On failure the unique_ptr deletes the bare structure without calling its `release`.
    if (!export_schema(table_of(self), schema.get())) return PyErr_NoMemory();
    PyObject* capsule = PyCapsule_New(schema.get(), kSchemaCapsule, &free_schema_capsule);
    if (capsule == nullptr) {
        // With no capsule to own it, the exported schema is released by hand, and the unique_ptr
        // then deletes the structure.
        schema->release(schema.get());
        return nullptr;
    }
    schema.release();  // the capsule owns it now
    return capsule;
}

PyObject* table_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<py::Parameter, 1> kParameters = {{{"requested_schema"}}};
    py::Arguments<1> arguments;
    if (!py::bind_fast_arguments("__arrow_c_stream__", args, nargs, kwnames, kParameters,
                                 arguments)) {
        return nullptr;
    }
    // A requested schema is a wish the producer may leave unmet; the columns have one type each,
    // so they are offered as they are and the consumer casts if it must.
    auto stream = std::make_unique<ArrowArrayStream>();
    // Passes a share of the table, not the table itself. Each call makes an independent stream
    // over all the rows, so unlike a TableStream an ArrowTable can be exported again and again.
    if (!export_stream(py::instance_value<TableValue>(self).table, stream.get())) {
        return PyErr_NoMemory();
    }
    PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsule, &free_stream_capsule);
    if (capsule == nullptr) {
        stream->release(stream.get());
        return nullptr;
    }
    stream.release();
    return capsule;
}

PyObject* table_num_rows(PyObject* self) {
    return PyLong_FromLongLong(table_of(self).rows);
}

PyObject* table_num_columns(PyObject* self) {
    // Identifiers count too: a link table with three fields has five columns, A and B included.
    return PyLong_FromSize_t(table_of(self).columns.size());
}

PyObject* table_column_names(PyObject* self) {
    const ExportTable& table = table_of(self);
    // Built anew on each access, so a caller who changes the list does not change the table.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(table.columns.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        PyRef name = py::text_to_python(table.columns[i].name);
        if (!name) return nullptr;
        // The reference is given up even if the call fails, hence release() and not get().
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name.release());  // steals
    }
    return list.release();
}

PyObject* table_repr(PyObject* self) {
    const ExportTable& table = table_of(self);
    std::string text = "ArrowTable(num_rows=";
    // append_decimal() is given an unsigned number, so this relies on the row count never being
    // negative: -1 would print as 18446744073709551615.
    append_decimal(text, static_cast<std::uint64_t>(table.rows));
    text += ", column_names=[";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (i != 0) text += ", ";
        text += quoted(table.columns[i].name);
    }
    text += "])";
    return py::text_to_python(text).release();
}

constexpr const char kTableDoc[] =
    "One table of a network read by quorvale._arrow.read: the node table (column N, then the\n"
    "node fields) or the link table (columns A and B, then the link fields).\n\n"
    "It implements the Arrow PyCapsule interface, so pyarrow, polars and DuckDB take it as it\n"
    "is, without copying a column.  N, A and B are int32, numeric fields float64 and string\n"
    "fields large_string; no column has nulls.  Each string field carries its max_size in its\n"
    "field metadata under the key b\"max_size\".  The columns stay valid as long as any table\n"
    "made from them lives, whatever happens to this object.\n\n"
    "Example:\n\n"
    "    >>> import pyarrow as pa\n"
    "    >>> links = quorvale._arrow.read(\"city.net\").links\n"
    "    >>> table = pa.table(links)\n"
    "    >>> table.schema.field(\"name\").metadata\n"
    "    {b'max_size': b'40'}\n"
    "    >>> import polars as pl\n"
    "    >>> pl.DataFrame(links).select(pl.col(\"speed\").mean())\n";

constexpr const char kSchemaDoc[] =
    "__arrow_c_schema__($self, /)\n--\n\n"
    "The table's schema as a PyCapsule named \"arrow_schema\" holding an Arrow C ArrowSchema\n"
    "(a struct of the columns).\n\n"
    "Example:\n\n"
    "    >>> pyarrow.schema(table)\n";

constexpr const char kStreamDoc[] =
    "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
    "The table's columns as a PyCapsule named \"arrow_array_stream\" holding an Arrow C\n"
    "ArrowArrayStream of one record batch.  The batch points at the table's own buffers; the\n"
    "last consumer to release it frees them.  `requested_schema` is accepted and left unmet:\n"
    "every column has exactly one type.\n\n"
    "Example:\n\n"
    "    >>> pyarrow.table(table)  # takes the columns without copying them\n";

PyType_Spec* arrow_table_spec() {
    static PyMethodDef methods[] = {
        {"__arrow_c_schema__", py::method_function(&py::guarded_noargs<table_schema>), METH_NOARGS,
         kSchemaDoc},
        {"__arrow_c_stream__", py::method_function(&py::guarded_fast<table_stream>),
         METH_FASTCALL | METH_KEYWORDS, kStreamDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"num_rows", &py::guarded_getter<table_num_rows>, nullptr, "The number of rows.", nullptr},
        {"num_columns", &py::guarded_getter<table_num_columns>, nullptr,
         "The number of columns, the identifiers included.", nullptr},
        {"column_names", &py::guarded_getter<table_column_names>, nullptr,
         "The column names in order, the identifiers first, as a new list.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // Calling the class from Python is refused, as an object without a table would make table_of()
    // dereference null. make_arrow_table() is the way to get one.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kTableDoc)},
        {Py_tp_new, py::slot_function(&py::refuse_construction)},
        {Py_tp_dealloc, py::slot_function(&py::dealloc_instance<TableValue>)},
        {Py_tp_repr, py::slot_function(&py::guarded_unary<table_repr>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._arrow.ArrowTable", py::instance_size<TableValue>(), 0,
                               py::kClassFlags, slots};
    return &spec;
}

// ---- ReadResult ----

const ReadResultValue& result_of(PyObject* self) {
    return py::instance_value<ReadResultValue>(self);
}

PyObject* result_header(PyObject* self, py::HeaderAttribute which) {
    // Serves all the header attributes: header_getset() in read_result_spec() is given this
    // function as a template argument, and `which` says the value wanted.
    return py::header_attribute(result_of(self).header, which);
}

// A stored object, the same one on every access.
template <PyRef ReadResultValue::* Member>
PyObject* result_object(PyObject* self) {
    // The caller gets a reference of its own while the member keeps the stored one, so
    // `result.nodes is result.nodes` holds in Python.
    return (result_of(self).*Member).new_reference();
}

// A new list of new FieldDef objects on every access, so that changing one list changes nothing
// else.
template <std::vector<FieldSpec> ReadResultValue::* Member>
PyObject* result_fields(PyObject* self) {
    return py::make_field_def_list(result_of(self).*Member);
}

PyObject* result_repr(PyObject* self) {
    const ReadResultValue& value = result_of(self);
    std::string text = "ReadResult(banner=";
    text += quoted(value.header.banner);
    text += ", run_id=";
    text += quoted(value.header.run_id);
    // Prints the two row counts in a fixed order, for example ", nodes=24 rows, links=76 rows".
    // The counts are read straight from the C++ value inside each object, so `nodes` and `links`
    // must hold ArrowTable instances and nothing else.
    for (const auto& [label, table] :
         {std::pair{", nodes=", &value.nodes}, std::pair{", links=", &value.links}}) {
        text += label;
        append_decimal(text, static_cast<std::uint64_t>(
                                 py::instance_value<TableValue>(table->get()).table->rows));
        text += " rows";
    }
    text += ")";
    return py::text_to_python(text).release();
}

constexpr const char kResultDoc[] =
    "A whole network read by quorvale._arrow.read: its header values, its two lookup tables,\n"
    "the fields of its two tables and the tables themselves as ArrowTable objects.\n\n"
    "Attributes: banner, run_id (str), zones (int), left_drive (bool), speed_table and\n"
    "capacity_table ((9, 99) float64 NumPy arrays), node_fields and link_fields (lists of\n"
    "quorvale.FieldDef, in table order), nodes and links (ArrowTable).\n\n"
    "Example:\n\n"
    "    >>> result = quorvale._arrow.read(\"city.net\")\n"
    "    >>> result.zones, result.link_fields[0]\n"
    "    (120, FieldDef(name=\"length\", field_type=\"numeric\"))\n"
    "    >>> pyarrow.table(result.links).num_rows\n"
    "    48210\n";

PyType_Spec* read_result_spec() {
    // Static for the same reason as a plain getset table: the type keeps pointing into it. The
    // four texts at the end describe banner, run_id, zones and left_drive, in that order.
    static auto getset = py::header_getset<result_header>(
        std::to_array<PyGetSetDef>({
            {"speed_table", &py::guarded_getter<result_object<&ReadResultValue::speed_table>>,
             nullptr, "The speed table, a (9, 99) float64 array; the same array on every access.",
             nullptr},
            {"capacity_table", &py::guarded_getter<result_object<&ReadResultValue::capacity_table>>,
             nullptr,
             "The capacity table, a (9, 99) float64 array; the same array on every access.",
             nullptr},
            {"node_fields", &py::guarded_getter<result_fields<&ReadResultValue::node_fields>>,
             nullptr, "The node fields read, in table order, as a new list of FieldDef.", nullptr},
            {"link_fields", &py::guarded_getter<result_fields<&ReadResultValue::link_fields>>,
             nullptr, "The link fields read, in table order, as a new list of FieldDef.", nullptr},
            {"nodes", &py::guarded_getter<result_object<&ReadResultValue::nodes>>, nullptr,
             "The node table: N, then the node fields.", nullptr},
            {"links", &py::guarded_getter<result_object<&ReadResultValue::links>>, nullptr,
             "The link table: A and B, then the link fields.", nullptr},
        }),
        {"The banner text.", "The run identifier.", "The zone count.",
         "True when traffic keeps to the left."});
    // There is no method table, so a ReadResult is not itself an Arrow object; consumers are given
    // its nodes or links.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kResultDoc)},
        {Py_tp_new, py::slot_function(&py::refuse_construction)},
        {Py_tp_dealloc, py::slot_function(&py::dealloc_instance<ReadResultValue>)},
        {Py_tp_repr, py::slot_function(&py::guarded_unary<result_repr>)},
        {Py_tp_getset, getset.data()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._arrow.ReadResult", py::instance_size<ReadResultValue>(),
                               0, py::kClassFlags, slots};
    return &spec;
}

// Indexed by the value of ArrowClassId, so the entries must stand in the order of its enumerators.
// A new class needs an enumerator, a matching kArrowClassCount and an entry at the same position;
// a forgotten entry would leave null pointers here. Only functions are listed, so no spec is built
// before its class is asked for.
const std::array<py::ClassInfo, kArrowClassCount> kClasses = {{
    {"ArrowTable", &arrow_table_spec},
    {"ReadResult", &read_result_spec},
    {"TableStream", &table_stream_spec},
}};

// Runs parallel to kClasses, one slot for each class, shared by the whole process.
std::array<py::ProcessOnce<PyObject>, kArrowClassCount> class_objects;

}  // namespace

const char* arrow_class_name(ArrowClassId id) {
    // The id is not checked against the array's size, so it must be a real enumerator.
    return kClasses[static_cast<std::size_t>(id)].name;
}

PyTypeObject* arrow_class(ArrowClassId id) {
    const auto index = static_cast<std::size_t>(id);
    // May give nullptr, which the callers pass on to Python as a failure, so an exception must be
    // set by then.
    return py::class_once(class_objects[index], kClasses[index], kArrowModulePath);
}

PyObject* make_arrow_table(std::shared_ptr<const ExportTable> table) {
    PyTypeObject* type = arrow_class(ArrowClassId::arrow_table);
    if (type == nullptr) return nullptr;
    // The share is moved into the object; a caller that wants to go on using the table has to keep
    // a copy of the pointer.
    return py::new_instance_of(type, TableValue{std::move(table)});
}

PyObject* make_read_result(ReadResultValue value) {
    // Fetched before `value` is moved from. If it fails, `value` and its Python references are
    // dropped on return, so the interpreter lock must be held here.
    PyTypeObject* type = arrow_class(ArrowClassId::read_result);
    if (type == nullptr) return nullptr;
    return py::new_instance_of(type, std::move(value));
}

}  // namespace quorvale::arrow
