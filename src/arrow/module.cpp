// The extension module _arrow: networks read to and written from Arrow tables, on several
// threads, without a Python object per value.  Multi-phase initialisation, no module state.
#include <Python.h>

#include "entry_points.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"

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
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    return py::guard_boundary(
        [&] { return PyModule_AddStringConstant(module, "__doc__", kModuleDoc); });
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
