#include "frame/pyerr.hpp"

#include <mutex>
#include <new>

namespace zorvane {

void raise(PyObject* type, std::string_view text) {
  PyObject* msg = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (msg == nullptr) throw py::error_already_set();
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  throw py::error_already_set();
}

void to_pyerr(const mivra::image::ImageError& error) { raise(PyExc_Exception, error.message()); }

void value_err_from_current() {
  py::error_already_set err;
  std::string text = py::str(err.type().attr("__name__")).cast<std::string>();
  text += ": ";
  text += py::str(err.value()).cast<std::string>();
  value_err(text);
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
    py::register_exception_translator([](std::exception_ptr p) {
      try {
        if (p) std::rethrow_exception(p);
      } catch (const mivra::core::InternalFailure& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
      } catch (const std::bad_alloc&) {
        PyErr_SetNone(PyExc_MemoryError);
      }
    });
  });
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const mivra::core::InternalFailure& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace zorvane
