#include "frame/pyerr.hpp"

#include <cxxabi.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace zorvane {

const char* const kOutOfMemory = "out of memory";

void raise(PyObject* type, std::string_view text) {
  PyObject* msg = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (msg == nullptr) throw py::error_already_set();
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  throw py::error_already_set();
}


void value_err_from_current() { value_err(error_text(py::error_already_set())); }

namespace {

bool expected_kind(PyObject* type, std::initializer_list<PyObject*> expected) {
  if (PyErr_GivenExceptionMatches(type, PyExc_MemoryError) || PyErr_GivenExceptionMatches(type, PyExc_RecursionError)) {
    return false;
  }
  for (PyObject* kind : expected) {
    if (PyErr_GivenExceptionMatches(type, kind)) return true;
  }
  return false;
}

}  // namespace

void arg_type_err(std::string_view param, std::string_view reason) {
  type_err(mivra::core::format("argument '{}': {}", param, reason));
}

void clear_expected(std::initializer_list<PyObject*> expected) {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) return;
  if (!expected_kind(type, expected)) throw py::error_already_set();
  PyErr_Clear();
}

void drop_expected(const py::error_already_set& e, std::initializer_list<PyObject*> expected) {
  if (!expected_kind(e.type().ptr(), expected)) throw;
}

std::string str_text(py::handle obj) {
  const py::object text = py::reinterpret_steal<py::object>(PyObject_Str(obj.ptr()));
  if (!text) throw py::error_already_set();
  Py_ssize_t n = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) return std::string(utf8, static_cast<std::size_t>(n));
  clear_expected({PyExc_UnicodeEncodeError});
  const py::object escaped =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  if (!escaped) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(escaped.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.ptr())));
}

std::string error_text(const py::error_already_set& e) {
  if (!expected_kind(e.type().ptr(), {PyExc_Exception})) throw e;
  return type_name(e.value()) + ": " + str_text(e.value());
}

void dims_too_large(const std::vector<std::size_t>& dims) {
  overflow_err(mivra::core::format("array dimensions {:?} are too large", dims));
}

std::string type_name(py::handle obj) {
  // Static types may carry a module prefix in tp_name ("numpy.ndarray");
  // Python's own messages show the part after the last dot.
  std::string_view n = Py_TYPE(obj.ptr())->tp_name;
  const auto dot = n.rfind('.');
  return std::string(dot == std::string_view::npos ? n : n.substr(dot + 1));
}

std::string cast_text(py::handle obj, std::string_view wanted) {
  return mivra::core::format("'{}' object is not an instance of '{}'", type_name(obj), wanted);
}

void install_exception_translators() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The same mapping as the raw entry points: nothing falls through to
    // pybind11's defaults, which would show a C++ library's own message.
    py::register_exception_translator([](std::exception_ptr p) {
      if (!p) return;
      try {
        std::rethrow_exception(p);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        set_error_from_current_exception();
      }
    });
  });
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread unwinds on; it is no Python error
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const mivra::core::InternalFailure& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: a failed allocation.
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
  } catch (const std::exception&) {
    // A library's own text says nothing to a Python user.
    PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace zorvane
