#include "classes.hpp"

#include <array>
#include <string>
#include <utility>

#include "args.hpp"
#include "once.hpp"
#include "pyref.hpp"

namespace quorvale::py {
namespace {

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

PyTypeObject* class_once(ProcessOnce<PyObject>& slot, const ClassInfo& info,
                         const char* module_path) {
    PyObject* type = slot.get([&] {
        PyObject* made = PyType_FromSpec(info.spec());
        if (made == nullptr) {
            raise_internal_error(std::string("Failed to create class ") + module_path + "." +
                                 info.name);
        }
        return made;
    });
    return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* class_object(ClassId id) {
    return class_once(class_objects[static_cast<std::size_t>(id)], info(id), kModulePath);
}

bool adopt_class(ClassId id, PyObject* type) {
    if (!PyType_Check(type)) {
        PyErr_Format(PyExc_TypeError, "the class %s to adopt is not a class", class_name(id));
        return false;
    }
    PyRef size(PyObject_GetAttrString(type, "__basicsize__"));
    if (!size) return false;
    const Py_ssize_t basic_size = PyLong_AsSsize_t(size.get());
    if (basic_size == -1 && PyErr_Occurred()) return false;
    if (basic_size != info(id).spec()->basicsize) {
        PyErr_Format(PyExc_TypeError, "the class %s to adopt has another instance layout",
                     class_name(id));
        return false;
    }
    PyObject* held = class_objects[static_cast<std::size_t>(id)].get([type] {
        Py_INCREF(type);  // kept for the life of the process, like a class made here
        return type;
    });
    if (held == type) return true;
    if (held != nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "the class %s was made before the one to adopt was offered", class_name(id));
    }
    return false;
}

bool adopt_quorvale_objects(PyObject* module) {
    static constexpr std::pair<const char*, ExceptionClass> kExceptions[] = {
        {"QuorvaleError", ExceptionClass::base},
        {"QuorvaleIoError", ExceptionClass::io},
        {"QuorvaleParseError", ExceptionClass::parse},
        {"QuorvaleValidationError", ExceptionClass::validation},
    };
    for (const auto& [name, which] : kExceptions) {
        PyRef cls(PyObject_GetAttrString(module, name));
        if (!cls || !adopt_exception_class(which, cls.get())) return false;
    }
    for (int i = 0; i < kClassCount; ++i) {
        const auto id = static_cast<ClassId>(i);
        PyRef type(PyObject_GetAttrString(module, class_name(id)));
        if (!type || !adopt_class(id, type.get())) return false;
    }
    return true;
}

PyObject* refuse_construction(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
    PyObject* as_object = reinterpret_cast<PyObject*>(type);
    PyRef module(PyObject_GetAttrString(as_object, "__module__"));
    if (!module) return nullptr;
    PyRef qualname(PyObject_GetAttrString(as_object, "__qualname__"));
    if (!qualname) return nullptr;
    PyErr_Format(PyExc_TypeError, "cannot create '%S.%S' instances", module.get(), qualname.get());
    return nullptr;
}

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
