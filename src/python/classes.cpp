/*
 * Creates the module's Python classes from their specs and holds the checks the classes share. A
 * ClassId serves as index into both the table of specs and the table of created type objects, so
 * name, spec and object stay matched. Code that needs a type asks class_object, which can fail and
 * then returns null.
 */
#include "classes.hpp"

#include <array>
#include <string>

#include "args.hpp"
#include "once.hpp"
#include "pyref.hpp"

namespace quorvale::py {
namespace {

struct ClassInfo {
    const char* name;
    PyType_Spec* (*spec)();
};

// The entries must stand in the order of the ClassId values; one out of place would give a class
// the name and spec of another.
const std::array<ClassInfo, kClassCount> kClasses = {{
    {"FieldDef", &field_def_type_spec},
    {"TableSchema", &table_schema_type_spec},
    {"NetworkSchemaResult", &network_schema_result_type_spec},
    {"NetworkInfoResult", &network_info_result_type_spec},
    {"_CoreSnapshot", &core_snapshot_type_spec},
    {"_NetworkCore", &network_core_type_spec},
}};

std::array<ProcessOnce<PyObject>, kClassCount> class_objects;

const ClassInfo& info(ClassId id) {
    return kClasses[static_cast<std::size_t>(id)];
}

}  // namespace

const char* class_name(ClassId id) {
    return info(id).name;
}

PyTypeObject* class_object(ClassId id) {
    PyObject* type = class_objects[static_cast<std::size_t>(id)].get([id] {
        PyObject* made = PyType_FromSpec(info(id).spec());
        if (made == nullptr) {
            raise_internal_error(std::string("Failed to create class ") + kModulePath + "." +
                                 info(id).name);
        }
        return made;
    });
    return reinterpret_cast<PyTypeObject*>(type);
}

// Serves as the tp_new of classes that Python code may not instantiate. The name in the message is
// read from the type itself, so one function fits them all.
PyObject* refuse_construction(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
    PyObject* as_object = reinterpret_cast<PyObject*>(type);
    PyRef module(PyObject_GetAttrString(as_object, "__module__"));
    if (!module) return nullptr;
    PyRef qualname(PyObject_GetAttrString(as_object, "__qualname__"));
    if (!qualname) return nullptr;
    PyErr_Format(PyExc_TypeError, "cannot create '%S.%S' instances", module.get(), qualname.get());
    return nullptr;
}

// Instances of subclasses pass too. A null `self` is reported as a 'no' object instead of being
// dereferenced.
bool check_receiver(PyObject* self, ClassId id) {
    PyTypeObject* type = class_object(id);
    if (type == nullptr) return false;
    if (self != nullptr && PyObject_TypeCheck(self, type)) return true;
    PyRef found = self == nullptr ? PyRef(PyUnicode_FromString("no")) : type_name(self);
    if (!found) return false;
    PyErr_Format(PyExc_TypeError, "method of %s.%s called on a '%U' object", kModulePath,
                 class_name(id), found.get());
    return false;
}

}  // namespace quorvale::py
