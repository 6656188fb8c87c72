// Column data between the core and NumPy: core buffers become arrays without a copy, and caller
// arrays are checked and copied into core buffers.  Only numpy_exchange.cpp includes NumPy.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/format/spdcap.hpp"
#include "core/model/buffer.hpp"
#include "core/model/network.hpp"
#include "pyref.hpp"

namespace quorvale::py {

// Loads the NumPy C API once per process (NumPy 1.x or 2.x); false with an internal error set
// if it cannot be loaded, in which case the next call tries again.
bool ensure_numpy_api();

// 1 if `value` is a NumPy bool scalar, 0 if not, -1 with an exception set.
int is_numpy_bool(PyObject* value);

// Result arrays take the buffer over: it is freed by its owner object when the last array using
// it goes, or at once if the array cannot be made.  New reference, or null with an internal
// error set.
PyObject* make_float64_vector(ReleasedBuffer buffer);
PyObject* make_int32_vector(ReleasedBuffer buffer);
// A C-ordered (9, 99) float64 array over a buffer of 891 values.
PyObject* make_table_matrix(ReleasedBuffer buffer);
// The same over a fresh copy of the table.
PyObject* make_table_matrix(const LookupTable& values);

// Caller arrays are taken in two steps, as the write entry points check every argument's type
// before any shape or content: accept_* checks the type and keeps a reference; read_* checks the
// shape and copies, in logical element order whatever the strides.

// A 1-d NumPy array (or subclass) whose dtype is equivalent to int32; TypeError with the
// argument prefix otherwise.  Empty on failure.
PyRef accept_int32_vector(PyObject* value, const char* parameter);
IdColumn read_int32_vector(PyObject* accepted);

// A 2-d NumPy array (or subclass) whose dtype is equivalent to float64; TypeError with the
// argument prefix otherwise.  Empty on failure.
PyRef accept_table_matrix(PyObject* value, const char* parameter);
// Requires shape (9, 99), else ValueError "{parameter} must have shape (9, 99) (got [r, c])".
bool read_table_matrix(PyObject* accepted, const char* parameter, LookupTable& out);

// 1 if `value` is a 1-d NumPy array (or subclass) with a dtype equivalent to float64, 0 if not,
// -1 with an exception set.
int is_float64_vector(PyObject* value);
// Requires `expected` elements, else ValueError "{label} must have shape ({expected},) (got [n])".
bool read_float64_column(PyObject* accepted, std::string_view label, std::size_t expected,
                         NumericValues& out);

// The bytes of an object with the buffer protocol (bytes, bytearray, memoryview, a NumPy array,
// ...), read in place: the limited API of Python 3.10 has no buffer calls of its own, so a
// memoryview of the object and a NumPy array over that take the buffer.  `holder` keeps the
// object's buffer exported, so that it can be neither resized nor released, until `holder` is
// dropped; `bytes` stays valid as long.  An object without the buffer protocol raises
// TypeError "argument '{parameter}': expected {expected}, got {type}", one whose buffer is not
// C-contiguous a TypeError that says so.
bool borrow_buffer(PyObject* value, const char* parameter, const char* expected, PyRef& holder,
                   std::span<const std::uint8_t>& bytes);

// The type of buffer owners, for tests of array bases; null with an internal error set.
PyTypeObject* buffer_owner_type();

}  // namespace quorvale::py
