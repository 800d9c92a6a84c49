// Reference drops that stay safe while the interpreter ends a thread.
//
// At exit CPython ends every other thread that asks for the interpreter lock
// by unwinding its stack by force (pthread_exit, abi::__forced_unwind). That
// unwind runs the destructors of every native frame on the way, pybind11's
// `py::object` locals and our own reference holders among them, on a thread
// that does not hold the lock. This header is compiled into every source of
// the extension before anything else (the build passes it with -include), so
// that each Py_DECREF / Py_XDECREF below it, in our code, in pybind11's
// headers and in NumPy's, goes through `release_ref`:
//
//   - while the interpreter runs normally, a plain Py_DECREF (callers hold
//     the lock, as always);
//   - once it is finalising, only the thread that finalises it drops
//     references; any other thread (one being ended, a native thread) leaves
//     the reference alone: the process is ending and the object stays alive
//     for it.
//
// The rest of the rule lives in frame/gil.hpp (the lock is re-taken so that
// the unwind can pass) and frame/pyerr.hpp (no catch-all swallows it).
#pragma once

#include <Python.h>

#ifdef PYBIND11_VERSION_MAJOR
#error "frame/pyref.hpp must come before pybind11 (the build force-includes it)"
#endif

namespace zorvane {

// Py_DECREF as CPython defines it.
inline void decref_now(PyObject* op) { Py_DECREF(op); }

// Drops one reference to `op` (not null) under the rule above. A forced
// unwind that starts inside the drop (a deallocation runs Python code, and the
// thread is ended there) cannot pass on, since drops run in destructors: that
// thread stays parked until the process exits.
void release_ref(PyObject* op) noexcept;

inline void xrelease_ref(PyObject* op) noexcept {
  if (op != nullptr) release_ref(op);
}

}  // namespace zorvane

#undef Py_DECREF
#define Py_DECREF(op) ::zorvane::release_ref(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::zorvane::xrelease_ref(_PyObject_CAST(op))
