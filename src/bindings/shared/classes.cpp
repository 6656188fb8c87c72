/*
 * Hands out one class object per ClassId from process-wide slots that can be filled in two ways.
 * Once define_classes has supplied the spec table, class_object builds a class on first request
 * through class_once. Without a table, adopt_class has to fill the slot first, or class_object
 * raises an internal error. Both ways share the same slots, so whichever comes first settles the
 * class, and adoption must precede any use. check_receiver relies on that single identity when it
 * tests a method's self.
 */
#include "classes.hpp"

#include <array>
#include <string>
#include <utility>

#include "args.hpp"
#include "core/model/schema.hpp"
#include "once.hpp"
#include "pyref.hpp"

namespace quorvale::py {
namespace {

// The bare names, in ClassId order; the PyType_Specs are the defining module's (define_classes).
constexpr std::array<const char*, kClassCount> kClassNames = {
    "FieldDef",          "TableSchema",   "NetworkSchemaResult",
    "NetworkInfoResult", "_CoreSnapshot", "_NetworkCore",
};

// Null until define_classes runs; class_object reads that as "this module adopts its classes".
const std::array<ClassInfo, kClassCount>* defined_classes = nullptr;
std::array<ProcessOnce<PyObject>, kClassCount> class_objects;

}  // namespace

const char* class_name(ClassId id) {
    return kClassNames[static_cast<std::size_t>(id)];
}

// Only the address is stored, so a table on the caller's stack would leave class_object reading
// freed memory.
void define_classes(const std::array<ClassInfo, kClassCount>& classes) {
    defined_classes = &classes;
}

PyTypeObject* class_once(ProcessOnce<PyObject>& slot, const ClassInfo& info,
                         const char* module_path) {
    PyObject* type = slot.get([&] {
        PyObject* made = PyType_FromSpec(info.spec());
        // The new reference passes to the slot and is not released here, which lets callers borrow
        // the class.
        if (made == nullptr) {
            raise_internal_error(std::string("Failed to create class ") + module_path + "." +
                                 info.name);
        }
        return made;
    });
    return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* class_object(ClassId id) {
    ProcessOnce<PyObject>& slot = class_objects[static_cast<std::size_t>(id)];
    // With no spec table there is nothing to build from, so the callback, which runs only for an
    // unfilled slot, can only report the error.
    if (defined_classes == nullptr) {
        // A module that adopts _quorvale's classes finds them here once adopted.
        PyObject* adopted = slot.get([id] {
            raise_internal_error(std::string("class ") + kModulePath + "." + class_name(id) +
                                 " is neither defined nor adopted by this module");
            return static_cast<PyObject*>(nullptr);
        });
        return reinterpret_cast<PyTypeObject*>(adopted);
    }
    return class_once(slot, (*defined_classes)[static_cast<std::size_t>(id)], kModulePath);
}

bool adopt_class(ClassId id, PyObject* type, Py_ssize_t instance_size) {
    if (!PyType_Check(type)) {
        PyErr_Format(PyExc_TypeError, "the class %s to adopt is not a class", class_name(id));
        return false;
    }
    PyRef size(PyObject_GetAttrString(type, "__basicsize__"));
    if (!size) return false;
    const Py_ssize_t basic_size = PyLong_AsSsize_t(size.get());
    // -1 alone is ambiguous, so the error indicator decides whether the conversion failed.
    if (basic_size == -1 && PyErr_Occurred()) return false;
    // instance_value casts straight to Instance<T>, so with a different size it could read or
    // construct the value outside the object's memory.
    if (basic_size != instance_size) {
        PyErr_Format(PyExc_TypeError, "the class %s to adopt has another instance layout",
                     class_name(id));
        return false;
    }
    // The callback stores `type` only if the slot is still empty; otherwise get returns the
    // earlier class. Comparing the result with `type` tells the cases apart, and offering the same
    // class twice succeeds.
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
    // Stops at the first failure; classes adopted before it stay in their slots.
    for (const auto& [name, which] : kExceptions) {
        PyRef cls(PyObject_GetAttrString(module, name));
        if (!cls || !adopt_exception_class(which, cls.get())) return false;
    }
    // FieldDef is the one class of _quorvale's whose instances the other module makes.
    PyRef type(PyObject_GetAttrString(module, class_name(ClassId::field_def)));
    return type && adopt_class(ClassId::field_def, type.get(), instance_size<FieldSpec>());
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
    // The type check must pass before a method uses instance_value, whose cast checks nothing
    // itself.
    if (self != nullptr && PyObject_TypeCheck(self, type)) return true;
    // A null self is reported as a 'no' object; an int gives "method of
    // quorvale._quorvale.FieldDef called on a 'int' object" for field_def.
    PyRef found = self == nullptr ? PyRef(PyUnicode_FromString("no")) : type_name(self);
    if (!found) return false;
    PyErr_Format(PyExc_TypeError, "method of %s.%s called on a '%U' object", kModulePath,
                 class_name(id), found.get());
    return false;
}

}  // namespace quorvale::py
