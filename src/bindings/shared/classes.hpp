// The module's class objects, made once per process, and the plumbing every class shares:
// instance layout, allocation and deallocation, the refusing constructor, receiver checks and
// the casts that method tables need.
#pragma once

#include <Python.h>

#include <array>
#include <new>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "once.hpp"

namespace quorvale::py {

inline constexpr const char kModulePath[] = "quorvale._quorvale";

// In the order in which the module adds them.
enum class ClassId {
    field_def,
    table_schema,
    network_schema_result,
    network_info_result,
    core_snapshot,
    network_core,
};
inline constexpr int kClassCount = 6;

// The class object (borrowed; it lives until the process ends), created on first use; null with
// an internal error set if it cannot be created.
PyTypeObject* class_object(ClassId id);

// A class of a module (of either module): its bare name and the PyType_Spec it is made from.
struct ClassInfo {
    const char* name;
    PyType_Spec* (*spec)();
};
// The class object of `info`, made from its PyType_Spec once per process and kept in `slot`
// (borrowed); null with an internal error naming it as {module_path}.{name} if it cannot be made.
PyTypeObject* class_once(ProcessOnce<PyObject>& slot, const ClassInfo& info,
                         const char* module_path);
// The bare name, e.g. "FieldDef".
const char* class_name(ClassId id);

// The PyType_Spec of each class, in ClassId order: the module that defines the classes
// (_quorvale) hands them over before it first asks for a class object.  `classes` must live
// until the process ends.
void define_classes(const std::array<ClassInfo, kClassCount>& classes);

// For a module that links its own copy of these helpers beside _quorvale's (the columnar module
// _arrow does): makes `type`, _quorvale's own class object, the class `id` here too, so that the
// objects this copy makes are instances of _quorvale's classes.  Both copies are built from the
// same sources, so the instance layout is the same; it is checked against `instance_size` all
// the same.  Call it before this copy creates the class, as a module's exec step can.  False with
// an exception set if `type` is not that class, or this copy made another one first.
bool adopt_class(ClassId id, PyObject* type, Py_ssize_t instance_size);

// Adopts the four exception classes and FieldDef, the class whose instances the other module
// makes, of the _quorvale module object `module`, by their names in its namespace.  False with an
// exception set on failure.
bool adopt_quorvale_objects(PyObject* module);

// Flags shared by every class of the module: final and with an immutable class namespace.
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// The tp_new of classes that Python code cannot instantiate: raises
// TypeError "cannot create '{__module__}.{__qualname__}' instances".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// True if `self` is an instance of the class (or a subclass); otherwise raises TypeError.
bool check_receiver(PyObject* self, ClassId id);

// Instance layout: the object header followed by one C++ value that holds all the state.
template <class T>
struct Instance {
    PyObject ob_base;  // the object header
    T value;
};

template <class T>
T& instance_value(PyObject* self) {
    return reinterpret_cast<Instance<T>*>(self)->value;
}

template <class T>
constexpr int instance_size() {
    return static_cast<int>(sizeof(Instance<T>));
}

// A new instance of `type` holding `value`; null with an exception set on failure.
template <class T>
PyObject* new_instance_of(PyTypeObject* type, T value) {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&instance_value<T>(self)) T(std::move(value));
    return self;
}

template <class T>
PyObject* new_instance(ClassId id, T value) {
    PyTypeObject* type = class_object(id);
    if (type == nullptr) return nullptr;
    return new_instance_of(type, std::move(value));
}

// tp_dealloc of a class whose instances hold no Python references (or hold them without
// taking part in garbage collection).
template <class T>
void dealloc_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    instance_value<T>(self).~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);  // instances of heap types own a reference to their class
}

// tp_dealloc of a garbage-collected class (Py_TPFLAGS_HAVE_GC with a Py_tp_traverse slot).
template <class T>
void dealloc_gc_instance(PyObject* self) {
    PyObject_GC_UnTrack(self);
    dealloc_instance<T>(self);
}

// Slot and method-table entries hold functions of several signatures behind one pointer type.
template <class Fn>
void* slot_function(Fn* fn) {
    return reinterpret_cast<void*>(fn);
}
template <class Fn>
PyCFunction method_function(Fn* fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Adapters that put the boundary guard around an implementation, for method tables and slots.
// For fast-call functions and methods (METH_FASTCALL | METH_KEYWORDS).
template <auto Impl>
PyObject* guarded_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return guard_boundary([&] { return Impl(self, args, nargs, kwnames); });
}
template <auto Impl>
PyObject* guarded_noargs(PyObject* self, PyObject* /*unused*/) noexcept {
    return guard_boundary([&] { return Impl(self); });
}
template <auto Impl>
PyObject* guarded_getter(PyObject* self, void* /*closure*/) noexcept {
    return guard_boundary([&] { return Impl(self); });
}
template <auto Impl>
PyObject* guarded_unary(PyObject* self) noexcept {
    return guard_boundary([&] { return Impl(self); });
}
template <auto Impl>
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard_boundary([&] { return Impl(type, args, kwargs); });
}

// Methods with arguments take them by the fast calling convention (guarded_fast).
inline constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;
inline constexpr int kStaticMethodFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

}  // namespace quorvale::py
