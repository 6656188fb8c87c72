/*
 * Converts field lists between Python and core FieldSpec values, in both directions. Inbound,
 * parse_field_specs walks the iterable and gives each item to parse_item, which puts a FieldDef
 * and a tuple through the same two checks, parse_field_type and then check_field_name. The first
 * bad item ends the walk with an exception set. Outbound, a FieldDefinition is reduced to a
 * FieldSpec, which is then wrapped in a new FieldDef object.
 */
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "classes.hpp"
#include "fields.hpp"
#include "pyref.hpp"

namespace quorvale::py {
namespace {

// Returns false so that a bool function can raise and fail in one statement; parse_item, which
// reports failure as -1, ignores the result.
bool raise_rule_violation(RuleViolation message) {
    PyErr_SetString(PyExc_ValueError, std::string(message).c_str());
    return false;
}

bool raise_bad_item(Py_ssize_t index) {
    PyErr_Format(PyExc_TypeError,
                 "fields[%zd] must be FieldDef, (name, field_type), or (name, field_type, "
                 "max_size)",
                 index);
    return false;
}

// The type word, or an empty one (which no rule accepts) when the str does not encode.
std::string type_word(PyObject* word) {
    std::string text;
    if (!utf8_of(word, text)) PyErr_Clear();
    return text;
}

// The type is judged before the name, in every form.
bool make_spec(PyObject* name, const std::string& word, std::optional<std::uint16_t> size,
               FieldSpec& out) {
    auto parsed = parse_field_type(word, size);
    if (!parsed) return raise_rule_violation(parsed.error());
    std::string name_text;
    if (!utf8_of(name, name_text)) return false;
    if (auto violation = check_field_name(name_text)) return raise_rule_violation(*violation);
    // `out` is written only after both checks have passed, so a rejected item leaves it as it was.
    out = FieldSpec{std::move(name_text), parsed->field_type, parsed->max_size};
    return true;
}

// 1 with `out` filled, 0 if the item has none of the accepted forms, -1 with an exception set.
int parse_item(PyObject* item, FieldSpec& out) {
    PyTypeObject* field_def = class_object(ClassId::field_def);
    if (field_def == nullptr) return -1;
    if (PyObject_TypeCheck(item, field_def)) {
        const FieldSpec& held = instance_value<FieldSpec>(item);
        // The held type is turned back into its word so that parse_field_type can judge it
        // together with the size, as it does for a tuple.
        auto parsed = parse_field_type(field_type_word(held.field_type), held.max_size);
        if (!parsed) {
            raise_rule_violation(parsed.error());
            return -1;
        }
        if (auto violation = check_field_name(held.name)) {
            raise_rule_violation(*violation);
            return -1;
        }
        out = FieldSpec{held.name, parsed->field_type, parsed->max_size};
        return 1;
    }
    if (!PyTuple_Check(item)) return 0;
    const Py_ssize_t size = PyTuple_Size(item);
    if (size != 2 && size != 3) return 0;
    // PyTuple_GetItem gives borrowed references; they stay valid because the caller holds the
    // item, and so the tuple, for the whole call.
    PyObject* name = PyTuple_GetItem(item, 0);
    PyObject* word = PyTuple_GetItem(item, 1);
    if (name == nullptr || word == nullptr) return -1;
    if (!PyUnicode_Check(name) || !PyUnicode_Check(word)) return 0;
    std::optional<std::uint16_t> max_size;
    if (size == 3) {
        PyObject* size_object = PyTuple_GetItem(item, 2);
        if (size_object == nullptr) return -1;
        // A size of None is not the same as leaving the size out: ("a", word, None) is refused as
        // a bad item, while ("a", word) goes on to the rule checks.
        if (size_object == Py_None) return 0;
        std::uint64_t value = 0;
        if (!convert_unsigned(size_object, "max_size", 0xFFFF, value)) {
            PyErr_Clear();  // any failure here means the item has no accepted form
            return 0;
        }
        // 0xFFFF, the bound given to the conversion, is 65535, the largest uint16_t, so the
        // narrowing loses nothing.
        max_size = static_cast<std::uint16_t>(value);
    }
    return make_spec(name, type_word(word), max_size, out) ? 1 : -1;
}

}  // namespace

bool parse_field_specs(PyObject* fields, std::vector<FieldSpec>& out) {
    PyRef iterator(PyObject_GetIter(fields));
    if (!iterator) return false;
    std::vector<FieldSpec> specs;
    for (Py_ssize_t index = 0;; ++index) {
        PyRef item(PyIter_Next(iterator.get()));
        // PyIter_Next returns null both at the end and on failure; only a pending exception tells
        // the two apart.
        if (!item) {
            if (PyErr_Occurred()) return false;
            break;
        }
        FieldSpec spec;
        const int parsed = parse_item(item.get(), spec);
        if (parsed < 0) return false;
        // The index counts from 0 in iteration order, so a list whose second item is the number 5
        // is reported as fields[1].
        if (parsed == 0) return raise_bad_item(index);
        specs.push_back(std::move(spec));
    }
    // The specs are gathered in a local vector and moved out at the end, so a failure midway
    // leaves the caller's vector untouched.
    out = std::move(specs);
    return true;
}

FieldSpec field_spec(const FieldDefinition& definition) {
    FieldSpec spec{definition.name, definition.field_type, std::nullopt};
    // The size is copied for string fields alone; any other type keeps nullopt, whatever the
    // definition's max_size holds.
    if (definition.field_type == FieldType::string) spec.max_size = definition.max_size;
    return spec;
}

std::vector<FieldSpec> field_specs(const Schema& schema) {
    std::vector<FieldSpec> specs;
    specs.reserve(schema.size());
    for (const FieldDefinition& definition : schema.fields()) {
        specs.push_back(field_spec(definition));
    }
    return specs;
}

PyObject* make_field_def(FieldSpec spec) {
    return new_instance(ClassId::field_def, std::move(spec));
}

PyObject* make_field_def(const FieldDefinition& definition) {
    return make_field_def(field_spec(definition));
}

PyObject* make_field_def_list(const std::vector<FieldSpec>& specs) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(specs.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        PyObject* item = make_field_def(specs[i]);
        // Dropping the partly filled list releases the items already stored; list slots not yet
        // set are null, which list deallocation accepts.
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals the item
    }
    return list.release();
}

}  // namespace quorvale::py
