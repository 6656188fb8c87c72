// quorvale._arrow.read: not built yet.
#include "entry_points.hpp"

namespace quorvale::arrow {

const char kReadDoc[] = "read()\n--\n\n";

PyObject* read(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    // The exception must be set before null is returned, since null alone tells the interpreter
    // that a call failed.
    PyErr_SetString(PyExc_NotImplementedError, "quorvale._arrow.read is not built yet");
    return nullptr;
}

}  // namespace quorvale::arrow
