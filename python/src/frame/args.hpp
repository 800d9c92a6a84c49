// Argument binding and conversion for Python-facing functions.
//
// Functions are bound as (*args, **kwargs) and parse their parameters here, so
// that missing/unexpected arguments get CPython's texts and conversion errors
// get the library's texts:
//   - a TypeError raised while converting parameter NAME is re-raised as
//     TypeError "argument 'NAME': <reason>" (the original kept as __cause__);
//   - ValueError and OverflowError pass through unchanged;
//   - integers go through __index__ (negative or out-of-range -> OverflowError),
//     booleans accept only True/False, floats go through __float__;
//   - std::array<T, N> accepts any sequence of exactly N items
//     (ValueError "expected a sequence of length N (got M)"); TupleOf<T, N>
//     requires a real tuple; std::vector<T> accepts any sequence but `str`;
//     py::list requires a real list (kept as the object).
//
// Typical use (see python/src/README.md):
//   const Signature kSig{"crop", {"image", "x", "y", "width", "height"}, 5};
//   Args a(kSig, args, kwargs);
//   auto x = a.get<std::size_t>(1);
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "frame/numpy_api.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {

// A parameter list: `params` in order; the first `required` have no default;
// only the first `max_positional` may be passed by position (the rest are
// keyword-only), by default all of them.
struct Signature {
  const char* name;
  std::vector<const char*> params;
  std::size_t required = 0;
  std::size_t max_positional = static_cast<std::size_t>(-1);
  // Conversion errors of every kind (ValueError and OverflowError too, not
  // only TypeError) read "argument '<param>': ..."; see naming_every_error.
  bool name_every_error = false;
};

// `sig` with name_every_error set: the classes whose conversion errors all
// name the parameter or attribute (the AprilTag classes, every setter).
inline Signature naming_every_error(Signature sig) {
  sig.name_every_error = true;
  return sig;
}

// A parameter that must be a real Python tuple of exactly N items.
template <typename T, std::size_t N>
struct TupleOf {
  std::array<T, N> items;
  T& operator[](std::size_t i) { return items[i]; }
  const T& operator[](std::size_t i) const { return items[i]; }
};

// ---- Conversion of one Python object (no parameter name) ------------------
// Each raises TypeError / ValueError / OverflowError with the library's texts.

template <typename T>
struct From;

template <typename T>
T from_py(py::handle obj) {
  return From<T>::convert(obj);
}

// Integers through __index__.
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct From<T> {
  static T convert(py::handle obj) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) throw py::error_already_set();
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
      return static_cast<T>(v);
    } else if constexpr (std::is_signed_v<T> && sizeof(T) == 8) {
      long long v = PyLong_AsLongLong(index.ptr());
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      return static_cast<T>(v);
    } else {
      long v = PyLong_AsLong(index.ptr());
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (v < static_cast<long>(std::numeric_limits<T>::min()) ||
          v > static_cast<long>(std::numeric_limits<T>::max())) {
        overflow_err("out of range integral type conversion attempted");
      }
      return static_cast<T>(v);
    }
  }
};

template <>
struct From<bool> {
  static bool convert(py::handle obj) {
    if (obj.ptr() == Py_True) return true;
    if (obj.ptr() == Py_False) return false;
    type_err(cast_text(obj, "bool"));
  }
};

template <>
struct From<double> {
  static double convert(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
};

template <>
struct From<float> {
  static float convert(py::handle obj) { return static_cast<float>(From<double>::convert(obj)); }
};

template <>
struct From<std::string> {
  static std::string convert(py::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) type_err(cast_text(obj, "str"));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
    if (s == nullptr) throw py::error_already_set();
    return std::string(s, static_cast<std::size_t>(n));
  }
};

template <>
struct From<py::object> {
  static py::object convert(py::handle obj) { return py::reinterpret_borrow<py::object>(obj); }
};

// A real Python list (no other sequence), as the list object itself.
template <>
struct From<py::list> {
  static py::list convert(py::handle obj) {
    if (!PyList_Check(obj.ptr())) type_err(cast_text(obj, "list"));
    return py::reinterpret_borrow<py::list>(obj);
  }
};

template <typename T>
struct From<std::optional<T>> {
  static std::optional<T> convert(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    return From<T>::convert(obj);
  }
};

namespace detail {
// TypeError unless `obj` is a sequence (with refuse_str, a str is refused too).
void check_sequence(py::handle obj, bool refuse_str);
// Items of a sequence as new references; TypeError when `obj` is not one.
py::list sequence_items(py::handle obj, bool refuse_str);
[[noreturn]] void wrong_length(std::size_t expected, std::size_t got);
}  // namespace detail

template <typename T, std::size_t N>
struct From<std::array<T, N>> {
  static std::array<T, N> convert(py::handle obj) {
    py::list items = detail::sequence_items(obj, false);
    if (items.size() != N) detail::wrong_length(N, items.size());
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = From<T>::convert(items[i]);
    return out;
  }
};

template <typename T, std::size_t N>
struct From<TupleOf<T, N>> {
  static TupleOf<T, N> convert(py::handle obj) {
    if (!PyTuple_Check(obj.ptr())) type_err(cast_text(obj, "tuple"));
    const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(obj.ptr()));
    if (n != N) detail::wrong_length(N, n);
    TupleOf<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) out.items[i] = From<T>::convert(PyTuple_GET_ITEM(obj.ptr(), i));
    return out;
  }
};

template <typename T>
struct From<std::vector<T>> {
  static std::vector<T> convert(py::handle obj) {
    detail::check_sequence(obj, true);
    // Each item is converted as it is read, so a bad item ends the conversion
    // at once, also in a sequence that never runs out of items.
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.ptr()));
    if (!it) throw py::error_already_set();
    std::vector<T> out;
    while (PyObject* item = PyIter_Next(it.ptr())) out.push_back(From<T>::convert(py::reinterpret_steal<py::object>(item)));
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    return out;
  }
};

// `text` lower-cased as Python's str.lower does it (full Unicode case
// mapping), for option texts compared without regard to case.
std::string lower_text(std::string_view text);

// ---- Typed NumPy arrays ----------------------------------------------------

// "ndarray[uint8, 3D]"-style name of the wanted array type.
std::string array_type_text(int typenum, int ndim);

// True when `obj` is a NumPy array of exactly this element type (native byte
// order) and number of dimensions.
bool is_typed_array(py::handle obj, int typenum, int ndim);

// `obj` as such an array, else TypeError "'<type>' object is not an instance
// of 'ndarray[<dtype>, <n>D]'".
py::array typed_array(py::handle obj, int typenum, int ndim);

// ---- Binding (*args, **kwargs) to a Signature ------------------------------

class Args {
 public:
  Args(const Signature& sig, const py::args& args, const py::kwargs& kwargs);
  // The same binding from CPython's calling conventions: a tuple of
  // positional arguments and a dict of keywords (or null) ...
  Args(const Signature& sig, PyObject* args, PyObject* kwargs);
  // ... or the vector form: `nargs` positional values at `args`, followed by
  // one value per name of the tuple `kwnames` (or null).
  Args(const Signature& sig, PyObject* const* args, std::size_t nargs, PyObject* kwnames)
      : sig_(&sig), size_(sig.params.size()), values_(inline_) {
    // The common call: a short signature, positional arguments only.
    if (size_ > kInline || kwnames != nullptr || nargs > std::min(sig.max_positional, size_)) [[unlikely]] {
      bind(args, nargs, kwnames);
      return;
    }
    for (std::size_t i = 0; i < nargs; ++i) values_[i] = args[i];
    if (nargs < sig.required) [[unlikely]] check_required();
  }
  // The values point into the object itself.
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  std::size_t size() const { return size_; }
  const char* name(std::size_t i) const { return sig_->params[i]; }
  // The object passed for parameter i (a null handle when not passed).
  py::handle operator[](std::size_t i) const { return values_[i]; }
  bool passed(std::size_t i) const { return values_[i].ptr() != nullptr; }
  // Passed and not None.
  bool given(std::size_t i) const { return passed(i) && !values_[i].is_none(); }

  // Parameter i converted to T; TypeErrors name the parameter (with
  // name_every_error, ValueErrors and OverflowErrors too).
  template <typename T>
  T get(std::size_t i) const {
    try {
      return From<T>::convert(values_[i]);
    } catch (py::error_already_set& e) {
      rethrow_named(e, i);
    }
  }
  // Parameter i converted to T, or `fallback` when it was not passed.
  template <typename T>
  T get_or(std::size_t i, T fallback) const {
    return passed(i) ? get<T>(i) : std::move(fallback);
  }
  // Parameter i as a typed NumPy array; the TypeError names the parameter.
  py::array array(std::size_t i, int typenum, int ndim) const;

 private:
  // Most signatures are short: their values live in the object, the rest on
  // the heap.
  static constexpr std::size_t kInline = 8;

  explicit Args(const Signature& sig);
  void bind(PyObject* const* args, std::size_t nargs, PyObject* kwnames);
  void bind_positional(PyObject* const* args, std::size_t nargs);
  void bind_keyword(PyObject* key, PyObject* value);
  void check_required() const;
  [[noreturn]] void rethrow_named(py::error_already_set& e, std::size_t i) const;

  const Signature* sig_;
  std::size_t size_;
  py::handle* values_;  // borrowed from the call's arguments, alive for the call
  py::handle inline_[kInline];
  std::unique_ptr<py::handle[]> spill_;
};

// ---- Function objects --------------------------------------------------------

// A function bound to `scope` (its __module__ is the scope's __name__) whose
// docstring `doc` starts with the text signature, "name(a, b=1)\n--\n\n...".
using Body = std::function<py::object(const Args&)>;
py::object make_function(py::handle scope, Signature sig, const char* doc, Body body);

// A method named sig.name set on class `cls`; `doc` starts with
// "name($self, a, b=1)\n--\n\n". The body receives the instance.
using MethodBody = std::function<py::object(py::handle self, const Args&)>;
void def_method(py::handle cls, Signature sig, const char* doc, MethodBody body);
// A static method named sig.name set on class `cls`.
void def_static(py::handle cls, Signature sig, const char* doc, Body body);

}  // namespace zorvane
