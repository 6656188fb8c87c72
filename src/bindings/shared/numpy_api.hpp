// The NumPy C API headers, set up for this module: one table pointer for the whole extension,
// defined in numpy_exchange.cpp and declared everywhere else.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL quorvale_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef QUORVALE_DEFINE_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
