// The extension module _quorvale: multi-phase initialisation with a single exec step that fills
// the module namespace and its __all__.
#include <Python.h>

#include <array>

#include "bindings/shared/classes.hpp"
#include "bindings/shared/errors.hpp"
#include "bindings/shared/pyref.hpp"
#include "class_specs.hpp"

namespace quorvale::py {
namespace {

constexpr const char kModuleDoc[] =
    "Low-level core bindings for quorvale.\n\nImport the public `quorvale` package for normal use.";

// Appends `name` to the module's __all__ (creating the list if there is none) and sets the
// attribute.  Takes no reference from `value`.
int module_add(PyObject* module, const char* name, PyObject* value) {
    // The list is read back from the module on each call, so successive calls extend the same
    // __all__.
    PyRef all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute leads to a new list; any other error passes to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all.reset(PyList_New(0));
        if (!all) return -1;
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    PyRef name_object(PyUnicode_FromString(name));
    if (!name_object) return -1;
    // PyList_Append and PyObject_SetAttrString take their own references, so name_object and the
    // caller's value are released as usual.
    if (PyList_Append(all.get(), name_object.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

// Stops at the first failure with -1 and an exception set, which makes the import fail.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "the exec step expects a module object");
        return -1;
    }
    // Goes through module_add like the classes, so "__doc__" is listed in __all__ too.
    PyRef doc(PyUnicode_FromString(kModuleDoc));
    if (!doc || module_add(module, "__doc__", doc.get()) < 0) return -1;

    struct NamedException {
        const char* name;
        ExceptionClass which;
    };
    static constexpr NamedException kExceptions[] = {
        {"QuorvaleError", ExceptionClass::base},
        {"QuorvaleIoError", ExceptionClass::io},
        {"QuorvaleParseError", ExceptionClass::parse},
        {"QuorvaleValidationError", ExceptionClass::validation},
    };
    for (const NamedException& entry : kExceptions) {
        PyObject* cls = exception_class(entry.which);
        if (cls == nullptr || module_add(module, entry.name, cls) < 0) return -1;
    }

    // The loop below reads position i as ClassId i, so the entries must keep the order of that
    // enumeration: FieldDef at 0, _NetworkCore at 5.
    static const std::array<ClassInfo, kClassCount> kClasses = {{
        {"FieldDef", &field_def_type_spec},
        {"TableSchema", &table_schema_type_spec},
        {"NetworkSchemaResult", &network_schema_result_type_spec},
        {"NetworkInfoResult", &network_info_result_type_spec},
        {"_CoreSnapshot", &core_snapshot_type_spec},
        {"_NetworkCore", &network_core_type_spec},
    }};
    // Must come before the loop, which asks for each class object by its id.
    define_classes(kClasses);
    for (int i = 0; i < kClassCount; ++i) {
        const auto id = static_cast<ClassId>(i);
        PyTypeObject* type = class_object(id);
        if (type == nullptr ||
            module_add(module, class_name(id), reinterpret_cast<PyObject*>(type)) < 0) {
            return -1;
        }
    }
    return 0;
}

// The interpreter calls this through a C function pointer, so C++ exceptions must not leave it;
// guard_boundary wraps the work, and noexcept would terminate the process if one escaped.
int guarded_exec(PyObject* module) noexcept {
    return guard_boundary([&] { return exec_module(module); });
}

// The zero entry ends the list; the interpreter reads slots until it meets it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot_function(&guarded_exec)},
    {0, nullptr},
};

// Not const and with static lifetime, because the interpreter initialises the definition in place
// and keeps using it.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quorvale",   // m_name
    "",            // m_doc: the exec step sets __doc__
    0,             // m_size: no per-module state
    nullptr,       // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace quorvale::py

// Returns the definition, not a finished module: the import machinery creates the module and then
// runs the exec slot. The name must be PyInit_ followed by the module name.
PyMODINIT_FUNC PyInit__quorvale(void) {
    return PyModuleDef_Init(&quorvale::py::module_definition);
}
