// The extension module _arrow: networks read to and written from Arrow tables, on several
// threads, without a Python object per value.  Multi-phase initialisation, no module state.
#include <Python.h>

#include "bindings/shared/classes.hpp"
#include "bindings/shared/errors.hpp"
#include "bindings/shared/pyref.hpp"
#include "entry_points.hpp"
#include "tables.hpp"

namespace quorvale::arrow {
namespace {

constexpr const char kModuleDoc[] =
    "Columnar bindings for quorvale: networks as Arrow tables, read and written in parallel.\n\n"
    "Import the public `quorvale` package for normal use.";

template <PyObject* (*Fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* guarded(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return py::guard_boundary([&] { return Fn(module, args, nargs, kwnames); });
}

PyMethodDef module_methods[] = {
    {"read", py::method_function(&guarded<&read>), METH_FASTCALL | METH_KEYWORDS, kReadDoc},
    {"write", py::method_function(&guarded<&write>), METH_FASTCALL | METH_KEYWORDS, kWriteDoc},
    {"open_table", py::method_function(&guarded<&open_table>), METH_FASTCALL | METH_KEYWORDS,
     kOpenTableDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The module raises _quorvale's exception classes and hands out its FieldDef objects: this module
// links its own copy of the binding helpers, so it takes those class objects from _quorvale
// before it makes anything, and adds its own classes.
int exec_steps(PyObject* module) {
    if (PyModule_AddStringConstant(module, "__doc__", kModuleDoc) < 0) return -1;
    py::PyRef core(PyImport_ImportModule("quorvale._quorvale"));
    if (!core || !py::adopt_quorvale_objects(core.get())) return -1;
    for (int i = 0; i < kArrowClassCount; ++i) {
        const auto id = static_cast<ArrowClassId>(i);
        PyTypeObject* type = arrow_class(id);
        if (type == nullptr || PyModule_AddObjectRef(module, arrow_class_name(id),
                                                     reinterpret_cast<PyObject*>(type)) < 0) {
            return -1;
        }
    }
    return 0;
}

int exec_module(PyObject* module) {
    return py::guard_boundary([&] { return exec_steps(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, py::slot_function(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_arrow",        // m_name
    "",              // m_doc: the exec step sets __doc__
    0,               // m_size: no per-module state
    module_methods,  // m_methods
    module_slots,    // m_slots
    nullptr,         // m_traverse
    nullptr,         // m_clear
    nullptr,         // m_free
};

}  // namespace
}  // namespace quorvale::arrow

PyMODINIT_FUNC PyInit__arrow(void) {
    return PyModuleDef_Init(&quorvale::arrow::module_definition);
}
