// NetworkInfoResult: the head of a network file (header values, schemas and lookup tables) read
// without its rows.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/shared/args.hpp"
#include "bindings/shared/classes.hpp"
#include "bindings/shared/fields.hpp"
#include "bindings/shared/header_attributes.hpp"
#include "bindings/shared/numpy_exchange.hpp"
#include "bindings/shared/read_input.hpp"
#include "bindings/shared/signal_check.hpp"
#include "class_specs.hpp"
#include "core/format/text.hpp"
#include "core/io/reader.hpp"

namespace quorvale::py {
namespace {

// Made whole at creation and never changed.  The two arrays are made once and handed out as they
// are; they cannot refer back to this object, so it needs no garbage collection support.
struct InfoValue {
    // Held in the same form as NetworkSchemaResult's header, so header_attribute can answer for
    // both classes.
    PreparedHeader header;
    std::vector<FieldSpec> node_fields;
    std::vector<FieldSpec> link_fields;
    // This is the object's own reference to the matrix; info_speed_table gives each caller a
    // further reference to the same one.
    PyRef speed_table;
    PyRef capacity_table;
    std::uint64_t node_row_count = 0;
    std::uint64_t link_row_count = 0;
};

// No type check happens here, so self must already be a NetworkInfoResult. The schema and table
// methods call check_receiver first; the getters and the repr rely on Python having matched the
// type before it calls them.
const InfoValue& info_of(PyObject* self) {
    return instance_value<InfoValue>(self);
}

// Runs with the GIL held, since it creates Python objects. The matrices come first because they
// can fail: if the second one does, value goes out of scope and drops the reference to the first.
PyObject* make_info_result(const NetworkInfo& info) {
    InfoValue value;
    value.speed_table.reset(make_table_matrix(info.speed_table));
    if (!value.speed_table) return nullptr;
    value.capacity_table.reset(make_table_matrix(info.capacity_table));
    if (!value.capacity_table) return nullptr;
    // The values are matched by position, so their order has to follow PreparedHeader.
    value.header = {info.header.banner, info.header.run_id, info.header.zones,
                    info.header.left_drive};
    value.node_fields = field_specs(info.node_schema);
    value.link_fields = field_specs(info.link_schema);
    // The counts the PAR record declares: no data record has been read.
    value.node_row_count = info.header.node_recs;
    value.link_row_count = info.header.links;
    // Moving value hands both array references to the new instance, so neither needs a release
    // here.
    return new_instance(ClassId::network_info_result, std::move(value));
}

// One body serves both open and from_bytes: S decides how the first argument becomes a ByteSource,
// and everything after that is the same.
template <const auto& S>
PyObject* info_read(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    Call<S> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    ByteSource source;
    if (!call.template convert<0>(source)) return nullptr;
    // Lives outside the lambda because reraise is still needed once the read has returned.
    SignalCheck signals;
    source.interrupt = signals.check();
    // The source (and with it the file or the copy of the bytes) ends inside the unlocked part.
    Result<NetworkInfo> info = without_gil([&] { return read_network_info(std::move(source)); });
    // Asked before info is looked at, so that a signal's exception wins over the read error that
    // may come with it. It also has to wait until the GIL is held again.
    if (signals.reraise()) return nullptr;
    if (!info) return raise_core_error(info.error());
    return make_info_result(*info);
}

// The shared body of the header getters; header_getset takes it as a template argument, and which
// selects the value.
PyObject* info_header(PyObject* self, HeaderAttribute which) {
    return header_attribute(info_of(self).header, which);
}
PyObject* get_node_row_count(PyObject* self) {
    return PyLong_FromUnsignedLongLong(info_of(self).node_row_count);
}
PyObject* get_link_row_count(PyObject* self) {
    return PyLong_FromUnsignedLongLong(info_of(self).link_row_count);
}

PyObject* info_node_schema(PyObject* self) {
    if (!check_receiver(self, ClassId::network_info_result)) return nullptr;
    // make_table_schema takes its vector by value, so each call copies the fields into a separate
    // TableSchema that can outlive this object.
    return make_table_schema(info_of(self).node_fields);
}

PyObject* info_link_schema(PyObject* self) {
    if (!check_receiver(self, ClassId::network_info_result)) return nullptr;
    return make_table_schema(info_of(self).link_fields);
}

PyObject* info_speed_table(PyObject* self) {
    if (!check_receiver(self, ClassId::network_info_result)) return nullptr;
    // The caller gets a reference of its own while the object keeps its one, so two calls return
    // the same array.
    return info_of(self).speed_table.new_reference();
}

PyObject* info_capacity_table(PyObject* self) {
    if (!check_receiver(self, ClassId::network_info_result)) return nullptr;
    return info_of(self).capacity_table.new_reference();
}

// With 3 node rows, 5 link rows, 2 node fields and 4 link fields this gives
// "NetworkInfoResult(node_row_count=3, link_row_count=5, node_fields=2, link_fields=4)".
PyObject* info_repr(PyObject* self) {
    const InfoValue& info = info_of(self);
    std::string text = "NetworkInfoResult(node_row_count=";
    append_decimal(text, info.node_row_count);
    text += ", link_row_count=";
    append_decimal(text, info.link_row_count);
    text += ", node_fields=";
    append_decimal(text, info.node_fields.size());
    text += ", link_fields=";
    append_decimal(text, info.link_fields.size());
    text += ")";
    return text_to_python(text).release();
}

}  // namespace

PyType_Spec* network_info_result_type_spec() {
    // Static because the type's method descriptors keep pointing into this table after the
    // function returns. The all-null entry marks its end.
    static PyMethodDef methods[] = {
        {"open", method_function(&guarded_fast<info_read<kOpen>>), kStaticMethodFlags,
         kTextSignature<kOpen>.data()},
        {"from_bytes", method_function(&guarded_fast<info_read<kFromBytes>>), kStaticMethodFlags,
         kTextSignature<kFromBytes>.data()},
        {"node_schema", method_function(&guarded_noargs<info_node_schema>), METH_NOARGS,
         "node_schema($self, /)\n--\n\n"},
        {"link_schema", method_function(&guarded_noargs<info_link_schema>), METH_NOARGS,
         "link_schema($self, /)\n--\n\n"},
        {"speed_table", method_function(&guarded_noargs<info_speed_table>), METH_NOARGS,
         "speed_table($self, /)\n--\n\n"},
        {"capacity_table", method_function(&guarded_noargs<info_capacity_table>), METH_NOARGS,
         "capacity_table($self, /)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    static auto getset = header_getset<info_header>(std::to_array<PyGetSetDef>({
        {"node_row_count", &guarded_getter<get_node_row_count>, nullptr, nullptr, nullptr},
        {"link_row_count", &guarded_getter<get_link_row_count>, nullptr, nullptr, nullptr},
    }));
    // Python code cannot construct the type, so instances come from make_info_result. The dealloc
    // slot and the instance size in spec must both name InfoValue, or the wrong amount of memory
    // or the wrong destructor would be used.
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_function(&refuse_construction)},
        {Py_tp_dealloc, slot_function(&dealloc_instance<InfoValue>)},
        {Py_tp_repr, slot_function(&guarded_unary<info_repr>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset.data()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale.NetworkInfoResult", instance_size<InfoValue>(),
                               0, kClassFlags, slots};
    return &spec;
}

}  // namespace quorvale::py
