// Python classes whose instances each hold one C++ value, written as plain
// CPython heap types instead of pybind11 classes, so that no path from Python
// can reach an instance that is not completely built:
//
//   - `Class(...)` and `Class.__new__(Class, ...)` parse the constructor's
//     Signature and run its factory into the storage of an object that no
//     one can reach yet (tp_new); a failure raises, gives the memory back and
//     leaves nothing behind;
//   - `__init__` runs once, as part of construction; calling it again raises
//     TypeError (an instance never changes after construction);
//   - a class without a factory cannot be instantiated from Python at all
//     (TypeError "cannot create '<name>' instances"); its instances come from
//     `wrap`;
//   - default pickling raises TypeError "cannot pickle '<name>' object"
//     unless the class defines `__reduce__`;
//   - a value that holds Python references through which a cycle can close
//     (a member referring back to its container, a handed-out dict that gets
//     the object stored in it) declares `int gc_traverse(visitproc, void*)
//     const` (Py_VISIT on each reference) and `void gc_clear()` (drops them);
//     its class then takes part in the cyclic garbage collector (and
//     `void gc_finalize()`, when clearing must come before any other object
//     of the cycle is cleared); such a value that, once built, may hold no
//     reference the collector can follow also declares `bool gc_may_cycle()
//     const`: an instance of the class itself whose value answers false is
//     left out of the collector (an instance of a subclass always takes part,
//     its __dict__ may close a cycle);
//
//   struct PyImageSize { std::uint64_t width, height; };
//   using SizeClass = NativeClass<PyImageSize>;
//   const Signature kSig{"ImageSize", {"width", "height"}, 2};
//   py::object cls = SizeClass::define({"zorvane.image.ImageSize", doc}, &kSig, [](const Args& a) {
//     return PyImageSize{a.get<std::uint64_t>(0), a.get<std::uint64_t>(1)};
//   });
//   def_getter(cls, "width", "...", [](py::handle self) -> py::object {
//     return py::int_(SizeClass::get(self).width);
//   });
//
// Members are added with def_getter (read-only attributes), def_method and
// def_static (args.hpp), or any object set on the class; they appear in the
// class's __dict__ in the order they are added.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <concepts>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/args.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {

struct NativeClassSpec {
  const char* name;  // dotted "module.Class": gives __module__ and __qualname__
  const char* doc = nullptr;
  bool subclassable = false;
  std::vector<PyType_Slot> slots = {};  // further type slots (tp_repr, tp_hash, ...)
};

namespace detail {

struct NativeHead {
  PyObject_HEAD
  // Set by tp_new, cleared by the one __init__ call that completes construction.
  bool fresh;
};

// Creates the heap type; `tp_new` null makes it non-instantiable. With
// `construct` (a class that has a factory), calls of the class itself take
// the vector convention straight into it.
PyTypeObject* create_native_type(const NativeClassSpec& spec, std::size_t basicsize, newfunc tp_new,
                                 destructor dealloc, vectorcallfunc construct = nullptr);
// True when a call of `cls` (a class created with a `construct` function)
// would run exactly the class's own __new__ and __init__, so that `construct`
// may stand for them; false once either has been replaced on the class.
bool plain_construction(PyTypeObject* cls, newfunc tp_new);
// A call of `cls` the general way: __new__ and __init__ on an argument tuple
// and keyword dict built from the vector form.
PyObject* construct_generally(PyTypeObject* cls, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);
// Allocates an instance of `cls` (a new reference; throws on failure).
PyObject* alloc_native(PyTypeObject* cls);
// The same for a class in the collector, with the instance not tracked yet.
PyObject* alloc_native_untracked(PyTypeObject* cls);
// Frees the memory of an instance whose value was destroyed.
void free_native(PyObject* self);

}  // namespace detail

template <typename T>
concept CollectableValue = requires(T& value, const T& cvalue, visitproc visit, void* arg) {
  { cvalue.gc_traverse(visit, arg) } -> std::same_as<int>;
  value.gc_clear();
};

// A collectable value whose borrowed resources must be given up before the
// collector clears any object of a cycle (a pointer into memory that another
// object of the cycle keeps) also declares `void gc_finalize()`: the
// collector calls it on every object it found unreachable, first.
template <typename T>
concept FinalizableValue = CollectableValue<T> && requires(T& value) { value.gc_finalize(); };

// A collectable value that can tell, once built, that the collector has no
// reference of it to follow (see the top of this file).
template <typename T>
concept MaybeAcyclicValue = CollectableValue<T> && requires(const T& value) {
  { value.gc_may_cycle() } -> std::same_as<bool>;
};

template <typename T>
class NativeClass {
  static_assert(std::is_nothrow_move_constructible_v<T>, "values are moved into a fresh object that cannot fail");

  struct Object {
    detail::NativeHead head;
    alignas(T) unsigned char storage[sizeof(T)];
  };

 public:
  using Factory = T (*)(const Args&);

  // Creates the class once; later calls return the same class object.
  static py::object define(const NativeClassSpec& spec, const Signature* ctor = nullptr, Factory factory = nullptr) {
    if (type_ == nullptr) {
      ctor_ = ctor;
      factory_ = factory;
      NativeClassSpec full = spec;
      if constexpr (CollectableValue<T>) {
        full.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
        full.slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
      }
      if constexpr (FinalizableValue<T>) full.slots.push_back({Py_tp_finalize, reinterpret_cast<void*>(&finalize)});
      type_ = detail::create_native_type(full, sizeof(Object), factory != nullptr ? &tp_new : nullptr, &dealloc,
                                         factory != nullptr ? &construct : nullptr);
    }
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type_));
  }

  static PyTypeObject* type() { return type_; }

  // True for instances of the class and of its subclasses.
  static bool check(py::handle obj) { return type_ != nullptr && PyObject_TypeCheck(obj.ptr(), type_); }

  // The value of an instance (precondition: check(obj)).
  static T& get(py::handle obj) { return *value_of(obj.ptr()); }

  // The value of `obj`, else TypeError "'<type>' object is not an instance of '<wanted>'".
  static T& cast(py::handle obj, std::string_view wanted) {
    if (!check(obj)) type_err(cast_text(obj, wanted));
    return get(obj);
  }

  // A new instance of the class holding `value`.
  static py::object wrap(T value) { return wrap_as(type_, std::move(value)); }

  // A new instance of `cls` (the class or a subclass) holding `value`.
  static py::object wrap_as(PyTypeObject* cls, T value) {
    return emplace_as(cls, [&value]() noexcept { return std::move(value); });
  }

 private:
  // A new instance of `cls` whose value `make()` (returning a T) builds in
  // the instance's storage, without a move. The memory is taken first; when
  // `make` fails it is given back and nothing else of the object existed.
  template <typename Make>
  static py::object emplace_as(PyTypeObject* cls, Make&& make) {
    if constexpr (MaybeAcyclicValue<T>) {
      if (cls == type_) {
        // Allocated outside the collector; it sees the object only once its
        // value exists, and only when the value may close a cycle.
        PyObject* self = detail::alloc_native_untracked(cls);
        build_value(self, make);
        reinterpret_cast<detail::NativeHead*>(self)->fresh = true;
        if (value_of(self)->gc_may_cycle()) PyObject_GC_Track(self);
        return py::reinterpret_steal<py::object>(self);
      }
    }
    PyObject* self = detail::alloc_native(cls);
    // The collector sees the object only once its value exists.
    if constexpr (CollectableValue<T>) PyObject_GC_UnTrack(self);
    build_value(self, make);
    reinterpret_cast<detail::NativeHead*>(self)->fresh = true;
    if constexpr (CollectableValue<T>) PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(self);
  }

  template <typename Make>
  static void build_value(PyObject* self, Make& make) {
    try {
      new (static_cast<void*>(reinterpret_cast<Object*>(self)->storage)) T(make());
    } catch (abi::__forced_unwind&) {
      throw;  // a thread ended without the lock: the memory stays with the ending process
    } catch (...) {
      detail::free_native(self);
      throw;
    }
  }

  static T* value_of(PyObject* self) {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<Object*>(self)->storage));
  }

  static PyObject* tp_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return call_guarded([&]() -> py::object {
      const Args a(*ctor_, args, kwargs);
      return emplace_as(cls, [&] { return factory_(a); });
    });
  }

  // `cls(...)` for the class itself (a type's vector call is not inherited):
  // what tp_new and then __init__ do, without an argument tuple. __init__
  // only closes construction, so the object is returned closed.
  static PyObject* construct(PyObject* cls, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!detail::plain_construction(type, &tp_new)) [[unlikely]] {
      return detail::construct_generally(type, args, nargsf, kwnames);
    }
    return call_guarded([&]() -> py::object {
      const Args a(*ctor_, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
      py::object self = emplace_as(type, [&] { return factory_(a); });
      reinterpret_cast<detail::NativeHead*>(self.ptr())->fresh = false;
      return self;
    });
  }

  static void dealloc(PyObject* self) {
    if constexpr (CollectableValue<T>) {
      PyObject_GC_UnTrack(self);
      // A long chain of such objects (a Compose of a Compose of ...) is
      // released without one nested call per link.
      Py_TRASHCAN_BEGIN(self, dealloc)
      destroy(self);
      Py_TRASHCAN_END
    } else {
      destroy(self);
    }
  }

  static void destroy(PyObject* self) {
    value_of(self)->~T();
    detail::free_native(self);
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // instances of heap types hold their type
    return value_of(self)->gc_traverse(visit, arg);
  }

  static int clear(PyObject* self) {
    value_of(self)->gc_clear();
    return 0;
  }

  static void finalize(PyObject* self) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    value_of(self)->gc_finalize();
    PyErr_Restore(type, value, traceback);
  }

  static inline PyTypeObject* type_ = nullptr;
  static inline const Signature* ctor_ = nullptr;
  static inline Factory factory_ = nullptr;
};

// A read-only attribute `name` of class `cls` whose value is getter(self);
// reading it from an object of another type raises TypeError.
using Getter = std::function<py::object(py::handle self)>;
void def_getter(py::handle cls, const char* name, const char* doc, Getter getter);

// A read-write attribute: setter(self, value) replaces the value (deleting
// the attribute raises TypeError). Convert the value with `setter_value<T>`
// so that a conversion error names the attribute (or `param`).
using Setter = std::function<void(py::handle self, py::handle value)>;
void def_property(py::handle cls, const char* name, const char* doc, Getter getter, Setter setter);

// `value` converted to T; a conversion error reads "argument '<param>': ...".
template <typename T>
T setter_value(py::handle value, const char* param) {
  const Signature sig = naming_every_error({"setter", {param}, 1});
  const Args a(sig, py::make_tuple(py::reinterpret_borrow<py::object>(value)), py::kwargs());
  return a.get<T>(0);
}

// A tp_repr / tp_str slot rendering an instance's value with
// `std::string Render(const T&)`: {Py_tp_repr, text_slot<Class, render>}.
template <typename Class, auto Render>
PyObject* text_slot(PyObject* self) {
  return call_guarded([&] { return py::str(Render(Class::get(self))); });
}

// Slots of an enum-like class whose members stand for small integers
// (`long ToInt(const T&)` gives a member's integer):
//   {Py_nb_int, &IntEnumSlots<Class, to_int>::as_int}: int(member);
//   {Py_tp_richcompare, &IntEnumSlots<Class, to_int>::compare}: == and !=
//     against another member or anything with __index__; NotImplemented for
//     other objects and for the order comparisons;
//   {Py_tp_hash, &IntEnumSlots<Class, to_int>::hash}: the integer's hash, for
//     classes whose members may stand in for their integers as keys.
template <typename Class, auto ToInt>
struct IntEnumSlots {
  static PyObject* as_int(PyObject* self) { return PyLong_FromLong(ToInt(Class::get(self))); }

  static PyObject* compare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    const long mine = ToInt(Class::get(self));
    bool equal;
    if (Class::check(other)) {
      equal = ToInt(Class::get(other)) == mine;
    } else {
      PyObject* index = PyNumber_Index(other);
      if (index == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
      }
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
      Py_DECREF(index);
      if (v == -1 && overflow == 0 && PyErr_Occurred()) return nullptr;
      equal = overflow == 0 && v == mine;
    }
    return PyBool_FromLong((op == Py_EQ) == equal);
  }

  static Py_hash_t hash(PyObject* self) {
    const long v = ToInt(Class::get(self));
    return v == -1 ? -2 : static_cast<Py_hash_t>(v);  // CPython's hash of a small int
  }
};

// The object `make()` returns, created on the first call and kept for the
// life of the process; later calls (a second build of the module among them)
// return that same object. Each call site is its own lambda type, so each has
// its own object:
//   py::object cls = once([] { return define_my_class(); });
template <typename Make>
py::object once(Make make) {
  static PyObject* const obj = make().release().ptr();
  return py::reinterpret_borrow<py::object>(obj);
}

// A value type that names its Python class (`static constexpr const char*
// kClassName = "PnPSolverMethod";`) converts from an instance of
// NativeClass<T>: Args::get<T> and setter_value<T> take it, and any other
// object is a TypeError that names the parameter and the class.
template <typename T>
concept NamedNativeValue = requires {
  { T::kClassName } -> std::convertible_to<const char*>;
};

template <NamedNativeValue T>
struct From<T> {
  static T convert(py::handle obj) { return NativeClass<T>::cast(obj, T::kClassName); }
};

// The same argument kept as the instance itself instead of a copy of its
// value (a shared table, a configuration too large to copy):
// a.get<Instance<T>>(i).value(); the same TypeError for any other object.
template <NamedNativeValue T>
struct Instance {
  py::object object;
  T& value() const { return NativeClass<T>::get(object); }
};

template <NamedNativeValue T>
struct From<Instance<T>> {
  static Instance<T> convert(py::handle obj) {
    NativeClass<T>::cast(obj, T::kClassName);
    return {py::reinterpret_borrow<py::object>(obj)};
  }
};

}  // namespace zorvane
