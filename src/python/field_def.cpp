/*
 * Implements the FieldDef class and the conversions that lead to it. A call from Python goes
 * through field_def_new, which converts the arguments and applies the field rules before an object
 * exists. Core definitions and specs are turned into a FieldRecord by field_record and wrapped by
 * make_field_def, which checks no rules. Either way the object holds one FieldRecord, which the
 * getters and the repr read.
 */
#include <array>
#include <optional>
#include <string>

#include "args.hpp"
#include "classes.hpp"
#include "core/text.hpp"
#include "fields.hpp"
#include "signature.hpp"

namespace quorvale::py {
namespace {

// Returns null so that a constructor can raise and return in one statement.
PyObject* raise_rule_violation(RuleViolation message) {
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
    // The exception has to be cleared because the function reports success; left pending, it would
    // surface later in an unrelated call.
    if (!utf8_of(value, out)) PyErr_Clear();
    return true;
}

// None (or absent) -> no size; else an int within 0..=65535.
bool convert_max_size(PyObject* value, const char* parameter, std::optional<std::uint16_t>& out) {
    out.reset();
    if (value == nullptr || value == Py_None) return true;
    std::uint64_t size = 0;
    // The bound makes the cast below lossless: 65535 is kept, while 65536 is refused rather than
    // wrapped to 0.
    if (!convert_unsigned(value, parameter, 0xFFFF, size)) return false;
    out = static_cast<std::uint16_t>(size);
    return true;
}

// The positions here are the indexes that field_def_new gives to convert: 0 is the name, 1 the
// type word, 2 the size.
constexpr auto kFieldDef =
    signature("FieldDef", Receiver::none, Slash::yes, Param<std::string>{"name", convert_str},
              Param<std::string>{"field_type", convert_type_word},
              Param<std::optional<std::uint16_t>>{"max_size", convert_max_size, "None"});

PyObject* field_def_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Call<kFieldDef> call;
    if (!call.bind(args, kwargs)) return nullptr;
    FieldRecord record;
    std::string word;
    // The order decides which error the caller sees: the size is converted before the type word,
    // so a call with both wrong raises the error about the size.
    if (!call.convert<0>(record.name) || !call.convert<2>(record.max_size) ||
        !call.convert<1>(word)) {
        return nullptr;
    }
    // Type and size are judged together, and before the name. The record then takes the size that
    // parse_field_type returns, not the one that was passed in.
    auto parsed = parse_field_type(word, record.max_size);
    if (!parsed) return raise_rule_violation(parsed.error());
    if (auto violation = check_field_name(record.name)) return raise_rule_violation(*violation);
    record.field_type = parsed->field_type;
    record.max_size = parsed->max_size;
    return new_instance_of(type, std::move(record));
}

// The reference points into the object, so it must not outlive `self`.
const FieldRecord& record_of(PyObject* self) {
    return instance_value<FieldRecord>(self);
}

PyObject* get_name(PyObject* self) {
    return text_to_python(record_of(self).name).release();
}

PyObject* get_field_type(PyObject* self) {
    return text_to_python(field_type_word(record_of(self).field_type)).release();
}

PyObject* get_max_size(PyObject* self) {
    const FieldRecord& record = record_of(self);
    if (!record.max_size) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*record.max_size);
}

PyObject* field_def_repr(PyObject* self) {
    const FieldRecord& record = record_of(self);
    std::string text = "FieldDef(name=";
    text += quoted(record.name);
    text += ", field_type=";
    text += quoted(field_type_word(record.field_type));
    // The size appears only if there is one, so a field without it is shown with name and type
    // alone.
    if (record.max_size) {
        text += ", max_size=";
        append_decimal(text, *record.max_size);
    }
    text += ")";
    return text_to_python(text).release();
}

}  // namespace

PyType_Spec* field_def_type_spec() {
    // Static because the type's attribute descriptors keep pointers into this array. The null
    // setters make the three attributes read-only.
    static PyGetSetDef getset[] = {
        {"name", &guarded_getter<get_name>, nullptr, nullptr, nullptr},
        {"field_type", &guarded_getter<get_field_type>, nullptr, nullptr, nullptr},
        {"max_size", &guarded_getter<get_max_size>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kTextSignature<kFieldDef>.data())},
        {Py_tp_new, slot_function(&guarded_new<field_def_new>)},
        {Py_tp_dealloc, slot_function(&dealloc_instance<FieldRecord>)},
        {Py_tp_repr, slot_function(&guarded_unary<field_def_repr>)},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale.FieldDef", instance_size<FieldRecord>(), 0,
                               kClassFlags, slots};
    return &spec;
}

FieldRecord field_record(const FieldDefinition& definition) {
    FieldRecord record{definition.name, definition.field_type, std::nullopt};
    // The size of a numeric definition is dropped, so that Python sees None for it.
    if (definition.field_type == FieldType::string) record.max_size = definition.max_size;
    return record;
}

// A string spec without a declared size stays without one; no size is made up here.
FieldRecord field_record(const FieldSpec& spec) {
    FieldRecord record{spec.name, spec.field_type, std::nullopt};
    if (spec.field_type == FieldType::string) record.max_size = spec.max_size;
    return record;
}

std::vector<FieldRecord> field_records(const Schema& schema) {
    std::vector<FieldRecord> records;
    records.reserve(schema.size());
    for (const FieldDefinition& definition : schema.fields()) {
        records.push_back(field_record(definition));
    }
    return records;
}

std::vector<FieldRecord> field_records(const std::vector<FieldSpec>& specs) {
    std::vector<FieldRecord> records;
    records.reserve(specs.size());
    for (const FieldSpec& spec : specs) records.push_back(field_record(spec));
    return records;
}

PyObject* make_field_def(FieldRecord record) {
    return new_instance(ClassId::field_def, std::move(record));
}

PyObject* make_field_def(const FieldDefinition& definition) {
    return make_field_def(field_record(definition));
}

// If an item cannot be made, the PyRef drops the list along with the items already stored; slots
// not yet filled are null, which list deallocation accepts.
PyObject* make_field_def_list(const std::vector<FieldRecord>& records) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyObject* item = make_field_def(records[i]);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals the item
    }
    return list.release();
}

}  // namespace quorvale::py
