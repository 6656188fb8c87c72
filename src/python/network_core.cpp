/*
 * Describes two classes that refuse construction: _CoreSnapshot, which adds no members, and
 * _NetworkCore, which only groups the static functions of write_parts.cpp under one name.
 */
#include "classes.hpp"
#include "write_parts.hpp"

namespace quorvale::py {

PyType_Spec* core_snapshot_type_spec() {
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_function(&refuse_construction)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale._CoreSnapshot", 0, 0, kClassFlags, slots};
    return &spec;
}

PyType_Spec* network_core_type_spec() {
    // Static because the method objects made from the table point into it for as long as they
    // live. The null entry ends the table.
    static PyMethodDef methods[] = {
        // Writing from parts and schema validation (write_parts.cpp).
        {"validate_schema", method_function(&guarded_method<validate_schema>), kStaticMethodFlags,
         kValidateSchemaDoc},
        {"write_from_parts", method_function(&guarded_method<write_from_parts>),
         kStaticMethodFlags, kWriteFromPartsDoc},
        {"to_bytes_from_parts", method_function(&guarded_method<to_bytes_from_parts>),
         kStaticMethodFlags, kToBytesFromPartsDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_function(&refuse_construction)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // A basic size of 0 means that the type inherits the size of its base.
    static PyType_Spec spec = {"quorvale._quorvale._NetworkCore", 0, 0, kClassFlags, slots};
    return &spec;
}

}  // namespace quorvale::py
