/*
 * Holds the node fields, link fields and prepared header of a network as one read-only Python
 * object. make_network_schema_result moves the three parts into a new instance, and the methods
 * and getters then answer from that stored value. Schemas are built as new TableSchema objects on
 * request, while header values go through the shared header_attribute lookup. Python code cannot
 * create an instance itself.
 */
#include <string>
#include <utility>

#include "bindings/shared/args.hpp"
#include "bindings/shared/classes.hpp"
#include "bindings/shared/fields.hpp"
#include "bindings/shared/header_attributes.hpp"
#include "bindings/shared/write_parts.hpp"
#include "class_specs.hpp"
#include "core/format/text.hpp"
#include "from_parts.hpp"

namespace quorvale::py {
namespace {

// The factory at the end fills this by position. Both field lists have the same type, so swapping
// them here or there would still compile and would exchange node and link schemas.
struct SchemaResultValue {
    std::vector<FieldSpec> node_fields;
    std::vector<FieldSpec> link_fields;
    PreparedHeader header;
};

// Unchecked access: self must already be known to be a NetworkSchemaResult.
const SchemaResultValue& value_of(PyObject* self) {
    return instance_value<SchemaResultValue>(self);
}

PyObject* result_node_schema(PyObject* self) {
    if (!check_receiver(self, ClassId::network_schema_result)) return nullptr;
    // The stored list is copied into the new TableSchema, so the result does not depend on self
    // staying alive.
    return make_table_schema(value_of(self).node_fields);
}

PyObject* result_link_schema(PyObject* self) {
    if (!check_receiver(self, ClassId::network_schema_result)) return nullptr;
    return make_table_schema(value_of(self).link_fields);
}

PyObject* result_header(PyObject* self, HeaderAttribute which) {
    return header_attribute(value_of(self).header, which);
}

// Shows sizes only: 2 node fields and 4 link fields give "NetworkSchemaResult(node_fields=2,
// link_fields=4)".
PyObject* result_repr(PyObject* self) {
    const SchemaResultValue& value = value_of(self);
    std::string text = "NetworkSchemaResult(node_fields=";
    append_decimal(text, value.node_fields.size());
    text += ", link_fields=";
    append_decimal(text, value.link_fields.size());
    text += ")";
    return text_to_python(text).release();
}

}  // namespace

PyType_Spec* network_schema_result_type_spec() {
    static PyMethodDef methods[] = {
        {"node_schema", method_function(&guarded_noargs<result_node_schema>), METH_NOARGS,
         "node_schema($self, /)\n--\n\n"},
        {"link_schema", method_function(&guarded_noargs<result_link_schema>), METH_NOARGS,
         "link_schema($self, /)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    // Static because the type goes on using the entries after this function has returned.
    static auto getset = header_getset<result_header>();
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_function(&refuse_construction)},
        {Py_tp_dealloc, slot_function(&dealloc_instance<SchemaResultValue>)},
        {Py_tp_repr, slot_function(&guarded_unary<result_repr>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset.data()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale.NetworkSchemaResult",
                               instance_size<SchemaResultValue>(), 0, kClassFlags, slots};
    return &spec;
}

// Takes its parts by value, so a caller can move them in and nothing is shared afterwards. As
// new_instance creates a Python object, the GIL must be held.
PyObject* make_network_schema_result(std::vector<FieldSpec> node_fields,
                                     std::vector<FieldSpec> link_fields, PreparedHeader header) {
    return new_instance(
        ClassId::network_schema_result,
        SchemaResultValue{std::move(node_fields), std::move(link_fields), std::move(header)});
}

}  // namespace quorvale::py
