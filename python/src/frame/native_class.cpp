/*
 * Creates Python heap types for native classes and attaches properties to them. An object is
 * complete once tp_new returns; the shared __init__ accepts one call after that and refuses later
 * ones. A class may also have a vectorcall constructor, with plain_construction and
 * construct_generally there to tell ordinary construction from the kind that must go through the
 * normal type call. Property callbacks live in static containers, because the descriptors keep raw
 * pointers to them.
 */
#include "frame/native_class.hpp"

#include <deque>
#include <string>

namespace zorvane {
namespace detail {
namespace {

// Drops everything up to the last dot, so "zorvane.image.Image" gives "Image"; a name without a
// dot is returned whole.
std::string short_name(PyTypeObject* cls) {
  std::string_view n = cls->tp_name;
  const auto dot = n.rfind('.');
  return std::string(dot == std::string_view::npos ? n : n.substr(dot + 1));
}

// Construction is complete after tp_new; __init__ only closes it. A second
// call would pretend to re-initialise an object that never changes.
int native_init(PyObject* self, PyObject*, PyObject*) {
  // The cast needs NativeHead to sit at the very start of the instance. The arguments are ignored
  // because tp_new has already received them.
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

// Turns a spec into a heap type. A null tp_new gives a class that Python code cannot instantiate,
// and it then gets no __init__ slot either. Throws when CPython refuses the spec.
PyTypeObject* create_native_type(const NativeClassSpec& spec, std::size_t basicsize, newfunc tp_new,
                                 destructor dealloc, vectorcallfunc construct) {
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
    // A type with a traverse function must carry the GC flag, as CPython calls traverse only for
    // types that take part in garbage collection.
    if (slot.slot == Py_tp_traverse) flags |= Py_TPFLAGS_HAVE_GC;
  }
  if (tp_new == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{spec.name, static_cast<int>(basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) throw py::error_already_set();
  // No slot sets a type's vector call; subclasses do not inherit it.
  if (construct != nullptr) reinterpret_cast<PyTypeObject*>(type)->tp_vectorcall = construct;
  return reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
}

// True when cls uses both the given tp_new and the shared __init__, as a subclass that overrides
// neither does. A Python subclass with its own __init__ has a different tp_init and gives false.
bool plain_construction(PyTypeObject* cls, newfunc tp_new) {
  return cls->tp_new == tp_new && cls->tp_init == &native_init;
}

// Repacks vectorcall arguments into a tuple and a dict and calls the metatype's tp_call, which
// runs tp_new and then __init__, overrides included. On failure it returns null with the Python
// error set and does not throw.
PyObject* construct_generally(PyTypeObject* cls, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* tuple = PyTuple_New(nargs);
  if (tuple == nullptr) return nullptr;
  // PyTuple_SET_ITEM steals a reference while the args array only lends its own, hence the new
  // one.
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
  PyObject* kwargs = nullptr;
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
    kwargs = PyDict_New();
    for (Py_ssize_t k = 0; kwargs != nullptr && k < PyTuple_GET_SIZE(kwnames); ++k) {
      // Keyword values follow the positional ones: with two positional arguments, the first
      // keyword's value is args[2]. A failed insert clears kwargs, which ends the loop and leads
      // to the error return below.
      if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) != 0) Py_CLEAR(kwargs);
    }
    if (kwargs == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
  }
  PyObject* result = Py_TYPE(cls)->tp_call(reinterpret_cast<PyObject*>(cls), tuple, kwargs);
  Py_DECREF(tuple);
  Py_XDECREF(kwargs);
  return result;
}

// tp_alloc zero-fills the instance and, for a GC type, starts tracking it at once, so traverse may
// see it before its fields are set.
PyObject* alloc_native(PyTypeObject* cls) {
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) throw py::error_already_set();
  return self;
}

// For GC types only. The memory after the object header is not initialised, so the caller must set
// the fields before it starts tracking the object.
PyObject* alloc_native_untracked(PyTypeObject* cls) {
  PyObject* self = _PyObject_GC_New(cls);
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

// A PyGetSetDef has one closure pointer for both directions, so getter and setter are stored
// together behind it.
struct Accessors {
  Getter get;
  Setter set;
};

PyObject* call_property_getter(PyObject* self, void* closure) {
  return call_guarded([&] { return static_cast<const Accessors*>(closure)->get(self); });
}

int call_property_setter(PyObject* self, PyObject* value, void* closure) {
  // CPython signals `del obj.attr` by calling the setter with a null value.
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
    return -1;
  }
  // The None is only a success marker: null means an error is set, and otherwise the reference is
  // dropped and 0 returned.
  PyObject* r = call_guarded([&] {
    static_cast<const Accessors*>(closure)->set(self, value);
    return py::none();
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

// The descriptor keeps the def pointer without copying it, so def must live as long as the class.
void set_descriptor(py::handle cls, const char* name, PyGetSetDef* def) {
  PyObject* descr = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (descr == nullptr) throw py::error_already_set();
  const int rc = PyObject_SetAttrString(cls.ptr(), name, descr);
  Py_DECREF(descr);
  if (rc != 0) throw py::error_already_set();
}

}  // namespace

void def_property(py::handle cls, const char* name, const char* doc, Getter getter, Setter setter) {
  // A deque does not move its elements on push_back, so the addresses held by earlier descriptors
  // stay valid; a growing vector would break them.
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
  // With no setter, CPython itself raises AttributeError on assignment, which makes the attribute
  // read-only.
  defs.push_back(PyGetSetDef{name, &call_getter, nullptr, doc, &getters.back()});
  set_descriptor(cls, name, &defs.back());
}

}  // namespace zorvane
