/*
 * Wraps a list of field descriptions as a read-only Python object that can be listed, counted and
 * searched by name. make_table_schema takes over a vector of FieldSpec, and the methods build new
 * Python objects from it on each call, so a caller who changes a returned list does not change the
 * schema. Lookup converts the name first and treats one that cannot be encoded as simply not
 * found.
 */
#include <array>
#include <optional>
#include <string>

#include "bindings/shared/args.hpp"
#include "bindings/shared/classes.hpp"
#include "bindings/shared/fields.hpp"
#include "bindings/shared/signature.hpp"
#include "class_specs.hpp"
#include "core/format/text.hpp"

namespace quorvale::py {
namespace {

struct TableSchemaValue {
    std::vector<FieldSpec> fields;
};

// The reference points into self, so it is good only while self is alive; the caller of each
// method holds self for the length of the call.
const std::vector<FieldSpec>& fields_of(PyObject* self) {
    return instance_value<TableSchemaValue>(self).fields;
}

PyObject* get_field_count(PyObject* self) {
    return PyLong_FromSize_t(fields_of(self).size());
}

PyObject* schema_fields(PyObject* self) {
    if (!check_receiver(self, ClassId::table_schema)) return nullptr;
    return make_field_def_list(fields_of(self));
}

PyObject* schema_field_names(PyObject* self) {
    if (!check_receiver(self, ClassId::table_schema)) return nullptr;
    const std::vector<FieldSpec>& fields = fields_of(self);
    // The list starts with empty slots, which the loop must fill before the list reaches Python
    // code. On an early return the PyRef frees the partly filled list.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(fields.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        PyRef name = text_to_python(fields[i].name);
        if (!name) return nullptr;
        // PyList_SetItem takes over the reference, hence release; keeping it in name as well would
        // free the string twice.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name.release());
    }
    return list.release();
}

// A str; one that is not valid text gives no name, since no field can carry it.
bool convert_lookup_name(PyObject* value, const char* parameter, std::optional<std::string>& out) {
    // Cleared first, so the path that returns true without a name leaves out empty.
    out.reset();
    if (!PyUnicode_Check(value)) return raise_argument_type_error(parameter, "str", value);
    std::string name;
    if (!utf8_of(value, name)) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Clear();
        return true;
    }
    out = std::move(name);
    return true;
}

constexpr auto kFind = signature("find", Receiver::self, Slash::yes,
                                 Param<std::optional<std::string>>{"name", convert_lookup_name});

PyObject* schema_find(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Call<kFind> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    if (!check_receiver(self, ClassId::table_schema)) return nullptr;
    std::optional<std::string> name;
    if (!call.convert<0>(name)) return nullptr;
    // The conversion succeeded but gave no name, so the answer is None without a search.
    if (!name) Py_RETURN_NONE;
    for (const FieldSpec& field : fields_of(self)) {
        // Names are compared byte for byte, so case matters, and the first match in field order is
        // returned if a name occurs twice.
        if (field.name == *name) return make_field_def(field);
    }
    Py_RETURN_NONE;
}

PyObject* schema_repr(PyObject* self) {
    std::string text = "TableSchema(field_count=";
    append_decimal(text, fields_of(self).size());
    text += ")";
    return text_to_python(text).release();
}

}  // namespace

PyType_Spec* table_schema_type_spec() {
    static PyMethodDef methods[] = {
        {"fields", method_function(&guarded_noargs<schema_fields>), METH_NOARGS,
         "fields($self, /)\n--\n\n"},
        {"field_names", method_function(&guarded_noargs<schema_field_names>), METH_NOARGS,
         "field_names($self, /)\n--\n\n"},
        {"find", method_function(&guarded_fast<schema_find>), kMethodFlags,
         kTextSignature<kFind>.data()},
        {nullptr, nullptr, 0, nullptr},
    };
    // Written out by hand, so it needs its own all-null end entry.
    static PyGetSetDef getset[] = {
        {"field_count", &guarded_getter<get_field_count>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_function(&refuse_construction)},
        {Py_tp_dealloc, slot_function(&dealloc_instance<TableSchemaValue>)},
        {Py_tp_repr, slot_function(&guarded_unary<schema_repr>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale.TableSchema", instance_size<TableSchemaValue>(),
                               0, kClassFlags, slots};
    return &spec;
}

// Takes the vector by value: callers that pass a stored list give a copy, and callers that move
// theirs in avoid one.
PyObject* make_table_schema(std::vector<FieldSpec> specs) {
    return new_instance(ClassId::table_schema, TableSchemaValue{std::move(specs)});
}

}  // namespace quorvale::py
