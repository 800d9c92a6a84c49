// The stand-alone module entries `PyInit_apriltag` and `PyInit_family`:
// multi-phase modules holding the same class objects as zorvane.apriltag and
// zorvane.apriltag.family.
#include "apriltag/apriltag.hpp"
#include "apriltag/family.hpp"
#include "frame/numpy_api.hpp"

namespace zorvane::apriltag {
namespace {

// Follows the Py_mod_exec contract: 0 on success, -1 with a Python error set. Hooks, translators
// and NumPy are set up before the classes are created.
int exec_apriltag(PyObject* module) {
  try {
    install_exit_hooks();
    install_exception_translators();
    ensure_numpy();
    py::handle m(module);
    for (auto& [name, cls] : apriltag_module_classes(true)) add(m, name, cls);
    return 0;
  } catch (abi::__forced_unwind&) {
    // A forced unwind comes from thread cancellation or pthread_exit. Swallowing it in the
    // catch-all would abort the process, so it is rethrown first.
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Same contract and handler order as exec_apriltag.
int exec_family(PyObject* module) {
  try {
    install_exit_hooks();
    install_exception_translators();
    py::handle m(module);
    add(m, "TagFamily", tag_family_class());
    add(m, "QuickDecode", quick_decode_class());
    add(m, "SharpeningBuffer", sharpening_buffer_class());
    add(m, "TagFamilyKind", tag_family_kind_class());
    return 0;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// The {0, nullptr} entry ends the slot array.
PyModuleDef_Slot g_apriltag_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_apriltag)}, {0, nullptr}};
PyModuleDef_Slot g_family_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_family)}, {0, nullptr}};

// Multi-phase initialisation needs a non-negative state size; 0 means no per-module state.
PyModuleDef g_apriltag_def = {PyModuleDef_HEAD_INIT, "apriltag", "", 0, nullptr, g_apriltag_slots, nullptr, nullptr,
                              nullptr};
PyModuleDef g_family_def = {PyModuleDef_HEAD_INIT, "family", "", 0, nullptr, g_family_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zorvane::apriltag

// Returns the definition, not a module; the import system creates the module and then runs its
// exec slot.
extern "C" PYBIND11_EXPORT PyObject* PyInit_apriltag() { return PyModuleDef_Init(&zorvane::apriltag::g_apriltag_def); }
extern "C" PYBIND11_EXPORT PyObject* PyInit_family() { return PyModuleDef_Init(&zorvane::apriltag::g_family_def); }
