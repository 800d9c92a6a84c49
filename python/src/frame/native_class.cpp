#include "frame/native_class.hpp"

#include <deque>
#include <string>

namespace zorvane {
namespace detail {
namespace {

std::string short_name(PyTypeObject* cls) {
  std::string_view n = cls->tp_name;
  const auto dot = n.rfind('.');
  return std::string(dot == std::string_view::npos ? n : n.substr(dot + 1));
}

// Construction is complete after tp_new; __init__ only closes it. A second
// call would pretend to re-initialise an object that never changes.
int native_init(PyObject* self, PyObject*, PyObject*) {
  auto* head = reinterpret_cast<NativeHead*>(self);
  if (head->fresh) {
    head->fresh = false;
    return 0;
  }
  const std::string name = short_name(Py_TYPE(self));
  PyErr_Format(PyExc_TypeError, "%s.__init__() cannot re-initialise an existing %s; create a new one instead",
               name.c_str(), name.c_str());
  return -1;
}

}  // namespace

PyTypeObject* create_native_type(const NativeClassSpec& spec, std::size_t basicsize, newfunc tp_new,
                                 destructor dealloc) {
  std::vector<PyType_Slot> slots = spec.slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (tp_new != nullptr) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
    slots.push_back({Py_tp_init, reinterpret_cast<void*>(&native_init)});
  }
  if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({0, nullptr});
  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  for (const PyType_Slot& slot : spec.slots) {
    if (slot.slot == Py_tp_traverse) flags |= Py_TPFLAGS_HAVE_GC;
  }
  if (tp_new == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{spec.name, static_cast<int>(basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
}

PyObject* alloc_native(PyTypeObject* cls) {
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) throw py::error_already_set();
  return self;
}

void free_native(PyObject* self) {
  PyTypeObject* cls = Py_TYPE(self);
  cls->tp_free(self);
  Py_DECREF(cls);  // instances of heap types hold their type
}

}  // namespace detail

namespace {

PyObject* call_getter(PyObject* self, void* closure) {
  return call_guarded([&] { return (*static_cast<const Getter*>(closure))(self); });
}

struct Accessors {
  Getter get;
  Setter set;
};

PyObject* call_property_getter(PyObject* self, void* closure) {
  return call_guarded([&] { return static_cast<const Accessors*>(closure)->get(self); });
}

int call_property_setter(PyObject* self, PyObject* value, void* closure) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
    return -1;
  }
  PyObject* r = call_guarded([&] {
    static_cast<const Accessors*>(closure)->set(self, value);
    return py::none();
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

void set_descriptor(py::handle cls, const char* name, PyGetSetDef* def) {
  PyObject* descr = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (descr == nullptr) throw py::error_already_set();
  const int rc = PyObject_SetAttrString(cls.ptr(), name, descr);
  Py_DECREF(descr);
  if (rc != 0) throw py::error_already_set();
}

}  // namespace

void def_property(py::handle cls, const char* name, const char* doc, Getter getter, Setter setter) {
  static std::deque<Accessors> accessors;
  static std::deque<PyGetSetDef> defs;
  accessors.push_back({std::move(getter), std::move(setter)});
  defs.push_back(PyGetSetDef{name, &call_property_getter, &call_property_setter, doc, &accessors.back()});
  set_descriptor(cls, name, &defs.back());
}

void def_getter(py::handle cls, const char* name, const char* doc, Getter getter) {
  // Descriptors refer to their definition for the life of the class, which
  // is the life of the process.
  static std::deque<Getter> getters;
  static std::deque<PyGetSetDef> defs;
  getters.push_back(std::move(getter));
  defs.push_back(PyGetSetDef{name, &call_getter, nullptr, doc, &getters.back()});
  set_descriptor(cls, name, &defs.back());
}

}  // namespace zorvane

// ---- pybind11 classes --------------------------------------------------------
//
// A pybind11 class builds its C++ value in __init__, so `Class.__new__(Class)`
// yields an object whose methods read a value that was never constructed, and
// the object base of every pybind11 class throws a C++ exception from its
// allocation slot when asked for an instance of a type it does not know (the
// protocol 0/1 reduction does so). Classes defined with NativeClass have
// neither fault; pybind11 classes that reach the package are guarded here.

namespace zorvane {
namespace {

newfunc g_pybind11_new = nullptr;

PyObject* call_pybind11_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  try {
    return g_pybind11_new(cls, args, kwargs);
  } catch (const std::bad_alloc&) {
    set_error_from_current_exception();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", cls->tp_name);
  }
  return nullptr;
}

// The base's slot, and a distinct one for the guarded classes: CPython then
// refuses `pybind11_object.__new__(Class)` for them ("is not safe"), which
// would otherwise hand out an instance without its C++ value.
PyObject* guarded_base_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return call_pybind11_new(cls, args, kwargs);
}
PyObject* guarded_class_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return call_pybind11_new(cls, args, kwargs);
}

PyObject* refuse_bare_new(PyObject* cls, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances with __new__ alone; call the class",
               reinterpret_cast<PyTypeObject*>(cls)->tp_name);
  return nullptr;
}

PyMethodDef g_refuse_new_def = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refuse_bare_new)),
                                METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

void guard_pybind11_base() {
  auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  if (base == nullptr || base->tp_new == &guarded_base_new) return;
  g_pybind11_new = base->tp_new;
  base->tp_new = &guarded_base_new;
}

void guard_pybind11_class(py::handle obj) {
  if (!PyType_Check(obj.ptr())) return;
  auto* cls = reinterpret_cast<PyTypeObject*>(obj.ptr());
  if (py::detail::get_type_info(cls) == nullptr) return;
  if (g_pybind11_new != nullptr && (cls->tp_new == &guarded_base_new || cls->tp_new == g_pybind11_new)) {
    cls->tp_new = &guarded_class_new;
  }
  // Put a refusing __new__ into the class's own dictionary without touching
  // its tp_new slot: calling the class still builds and initialises the
  // object, while `Class.__new__(Class)` (and the protocol 0/1 reduction that
  // looks it up) raises TypeError.
  PyObject* fn = PyCFunction_NewEx(&g_refuse_new_def, obj.ptr(), nullptr);
  if (fn == nullptr) throw py::error_already_set();
  const int rc = PyDict_SetItemString(cls->tp_dict, "__new__", fn);
  Py_DECREF(fn);
  if (rc != 0) throw py::error_already_set();
  PyType_Modified(cls);
}

}  // namespace zorvane
