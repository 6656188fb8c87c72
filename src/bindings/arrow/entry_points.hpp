// The functions of the columnar module quorvale._arrow.  Each is a fast-call entry point
// (METH_FASTCALL | METH_KEYWORDS) that module.cpp registers.
#pragma once

#include <Python.h>

#include "bindings/shared/args.hpp"
#include "bindings/shared/signature.hpp"

namespace quorvale::arrow {

// The number of threads, the last parameter of both: None leaves it to the core's one default,
// every core the process may use, capped by the work.
inline constexpr auto kThreads =
    py::keyword_only(py::Param<unsigned>{"threads", py::convert_threads, "None"});

// read(source, node_fields=None, link_fields=None, *, threads=None)
PyObject* read(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// write(target, *, nodes, links, speed_table, capacity_table, banner=None, run_id=None,
//       zones=None, left_drive=False, node_fields=None, link_fields=None, threads=None)
PyObject* write(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// open_table(source, table, columns=None, *, batch_size=65536, threads=None)
PyObject* open_table(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Docstrings, with the text signature first.
extern const char* const kReadDoc;
extern const char* const kOpenTableDoc;
extern const char* const kWriteDoc;

}  // namespace quorvale::arrow
