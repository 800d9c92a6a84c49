#define ZORVANE_NUMPY_IMPORT
#include "frame/numpy_api.hpp"

#include <string>

#include "frame/pyerr.hpp"

namespace zorvane {

void load_numpy() {
  if (_import_array() < 0) {
    std::string detail;
    if (PyErr_Occurred()) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      if (value != nullptr) {
        PyObject* s = PyObject_Str(value);
        if (s != nullptr) {
          if (const char* c = PyUnicode_AsUTF8(s)) detail = c;
          Py_DECREF(s);
        }
      }
      PyErr_Clear();
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
    }
    internal_failure("Failed to access NumPy array API capsule" + (detail.empty() ? std::string() : ": " + detail));
  }
}

}  // namespace zorvane
