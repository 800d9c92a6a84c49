#define ZORVANE_NUMPY_IMPORT
#include "frame/numpy_api.hpp"

#include <string>

#include "frame/args.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {

void load_numpy() {
  if (_import_array() < 0) {
    std::string detail;
    if (PyErr_Occurred()) {
      // NumPy could not be imported: its error text goes into ours. A failed
      // allocation, a recursion overflow or an interrupt during the import
      // propagates as it is.
      try {
        throw py::error_already_set();
      } catch (py::error_already_set& e) {
        drop_expected(e, {PyExc_Exception});
        detail = from_py<std::string>(py::str(e.value()));
      }
    }
    internal_failure("Failed to access NumPy array API capsule" + (detail.empty() ? std::string() : ": " + detail));
  }
}

}  // namespace zorvane
