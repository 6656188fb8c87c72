/*
 * Implements a Python class whose instances each hold one FieldSpec: a name, a field type and an
 * optional size. Construction binds the arguments, converts them to C++ values, applies the core's
 * format rules and only then creates the instance, so a refused argument leaves no object behind.
 * The getters and the repr read the stored spec back, and the type spec at the end ties these
 * functions to the slots Python calls.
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

PyObject* raise_rule_violation(RuleViolation message) {
    // The std::string copy supplies the terminating null that PyErr_SetString needs.
    PyErr_SetString(PyExc_ValueError, std::string(message).c_str());
    return nullptr;
}

// The type word; any other type raises the rule's own TypeError.  A word that is not even valid
// text is no type word either: it gives an empty word, which no rule accepts.
bool convert_type_word(PyObject* value, const char* /*parameter*/, std::string& out) {
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, std::string(kBadFieldTypeMessage).c_str());
        return false;
    }
    // The pending exception must be cleared because this path returns true; the rule check in
    // field_def_new then raises its own error instead.
    if (!utf8_of(value, out)) PyErr_Clear();
    return true;
}

// None (or absent) -> no size; else an int within 0..=65535.
bool convert_max_size(PyObject* value, const char* parameter, std::optional<std::uint16_t>& out) {
    out.reset();
    if (value == nullptr || value == Py_None) return true;
    std::uint64_t size = 0;
    if (!convert_unsigned(value, parameter, 0xFFFF, size)) return false;
    // The bound passed above makes this narrowing lossless: 65535 fits, 65536 has already been
    // refused. A size of 0 passes as a present size, distinct from None.
    out = static_cast<std::uint16_t>(size);
    return true;
}

// The position of each parameter here is the index that field_def_new passes to convert, so
// reordering them means changing those indices too.
constexpr auto kFieldDef =
    signature("FieldDef", Receiver::none, Slash::yes, Param<std::string>{"name", convert_str},
              Param<std::string>{"field_type", convert_type_word},
              Param<std::optional<std::uint16_t>>{"max_size", convert_max_size, "None"});

PyObject* field_def_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Call<kFieldDef> call;
    if (!call.bind(args, kwargs)) return nullptr;
    FieldSpec spec;
    std::string word;
    // The order decides which error wins: a bad max_size is raised before a field_type that is not
    // a str. The type and size rules follow, and the name rule comes last.
    if (!call.convert<0>(spec.name) || !call.convert<2>(spec.max_size) || !call.convert<1>(word)) {
        return nullptr;
    }
    auto parsed = parse_field_type(word, spec.max_size);
    if (!parsed) return raise_rule_violation(parsed.error());
    if (auto violation = check_field_name(spec.name)) return raise_rule_violation(*violation);
    spec.field_type = parsed->field_type;
    spec.max_size = parsed->max_size;
    return new_instance_of(type, std::move(spec));
}

// The reference points into the instance, so it is valid only while `self` is alive.
const FieldSpec& spec_of(PyObject* self) {
    return instance_value<FieldSpec>(self);
}

PyObject* get_name(PyObject* self) {
    return text_to_python(spec_of(self).name).release();
}

PyObject* get_field_type(PyObject* self) {
    return text_to_python(field_type_word(spec_of(self).field_type)).release();
}

PyObject* get_max_size(PyObject* self) {
    const FieldSpec& spec = spec_of(self);
    if (!spec.max_size) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*spec.max_size);
}

PyObject* field_def_repr(PyObject* self) {
    const FieldSpec& spec = spec_of(self);
    std::string text = "FieldDef(name=";
    text += quoted(spec.name);
    text += ", field_type=";
    text += quoted(field_type_word(spec.field_type));
    // Tests presence, not value: a size of 12 adds ", max_size=12", no size adds nothing.
    if (spec.max_size) {
        text += ", max_size=";
        append_decimal(text, *spec.max_size);
    }
    text += ")";
    return text_to_python(text).release();
}

}  // namespace

PyType_Spec* field_def_type_spec() {
    // The arrays are static because the returned spec points to them and the type's descriptors
    // keep using the getset entries. The null setters make the attributes read-only.
    static PyGetSetDef getset[] = {
        {"name", &guarded_getter<get_name>, nullptr, nullptr, nullptr},
        {"field_type", &guarded_getter<get_field_type>, nullptr, nullptr, nullptr},
        {"max_size", &guarded_getter<get_max_size>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kTextSignature<kFieldDef>.data())},
        {Py_tp_new, slot_function(&guarded_new<field_def_new>)},
        {Py_tp_dealloc, slot_function(&dealloc_instance<FieldSpec>)},
        {Py_tp_repr, slot_function(&guarded_unary<field_def_repr>)},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale.FieldDef", instance_size<FieldSpec>(), 0,
                               kClassFlags, slots};
    return &spec;
}

}  // namespace quorvale::py
