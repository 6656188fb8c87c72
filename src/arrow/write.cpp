// quorvale._arrow.write: not built yet.
#include "entry_points.hpp"

namespace quorvale::arrow {

const char kWriteDoc[] = "write()\n--\n\n";

PyObject* write(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    // Arguments are neither parsed nor checked, so whatever the caller passes, the call raises
    // this exception and returns null.
    PyErr_SetString(PyExc_NotImplementedError, "quorvale._arrow.write is not built yet");
    return nullptr;
}

}  // namespace quorvale::arrow
