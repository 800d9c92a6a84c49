// NumPy's C API for the extension. Include this header (never
// <numpy/arrayobject.h> directly) in every source that calls PyArray_*; the
// API table is loaded once per process by `ensure_numpy()`, which every helper
// of the binding layer calls before its first NumPy call.
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL zorvane_numpy_api
#ifndef ZORVANE_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace zorvane {

// Loads NumPy's C API table on first use; a failure stops the call with the
// internal failure "Failed to access NumPy array API capsule ...".
void load_numpy();
inline void ensure_numpy() {
  if (PyArray_API == nullptr) [[unlikely]] load_numpy();
}

inline PyArrayObject* as_pyarray(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

}  // namespace zorvane
