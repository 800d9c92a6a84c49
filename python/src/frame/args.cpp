#include "frame/args.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "mivra/core/internal.hpp"

namespace zorvane {
namespace detail {

void check_sequence(py::handle obj, bool refuse_str) {
  if (refuse_str && PyUnicode_Check(obj.ptr())) type_err("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj.ptr())) type_err(cast_text(obj, "Sequence"));
}

py::list sequence_items(py::handle obj, bool refuse_str) {
  check_sequence(obj, refuse_str);
  PyObject* list = PySequence_List(obj.ptr());
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

void wrong_length(std::size_t expected, std::size_t got) {
  value_err(mivra::core::format("expected a sequence of length {} (got {})", expected, got));
}

}  // namespace detail

namespace {

const char* dtype_text(int typenum) {
  switch (typenum) {
    case NPY_UBYTE: return "uint8";
    case NPY_USHORT: return "uint16";
    case NPY_INT: return "int32";
    case NPY_FLOAT: return "float32";
    case NPY_DOUBLE: return "float64";
    default: return "?";
  }
}

// "'a', 'b', and 'c'" as CPython lists parameter names.
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

std::string array_type_text(int typenum, int ndim) {
  return mivra::core::format("ndarray[{}, {}D]", dtype_text(typenum), ndim);
}

bool is_typed_array(py::handle obj, int typenum, int ndim) {
  ensure_numpy();
  if (!PyArray_Check(obj.ptr())) return false;
  PyArrayObject* arr = as_pyarray(obj.ptr());
  if (PyArray_NDIM(arr) != ndim) return false;
  PyArray_Descr* descr = PyArray_DESCR(arr);
  return descr->type_num == typenum && PyArray_ISNBO(descr->byteorder);
}

py::array typed_array(py::handle obj, int typenum, int ndim) {
  if (!is_typed_array(obj, typenum, ndim)) type_err(cast_text(obj, array_type_text(typenum, ndim)));
  return py::reinterpret_borrow<py::array>(obj);
}

Args::Args(const Signature& sig, const py::args& args, const py::kwargs& kwargs)
    : sig_(&sig), values_(sig.params.size()) {
  const std::size_t nparams = sig.params.size();
  const std::size_t max_pos = std::min(sig.max_positional, nparams);
  const std::size_t npos = args.size();
  if (npos > max_pos) {
    const std::size_t min_pos = std::min(sig.required, max_pos);
    std::string text = sig.name;
    text += "() takes ";
    if (min_pos == max_pos) {
      text += mivra::core::format("{} positional argument{}", max_pos, max_pos == 1 ? "" : "s");
    } else {
      text += mivra::core::format("from {} to {} positional arguments", min_pos, max_pos);
    }
    text += mivra::core::format(" but {} {} given", npos, npos == 1 ? "was" : "were");
    type_err(text);
  }
  for (std::size_t i = 0; i < npos; ++i) values_[i] = args[i];
  if (kwargs) {
    for (auto item : kwargs) {
      const std::string key = py::str(item.first).cast<std::string>();
      std::size_t index = nparams;
      for (std::size_t i = 0; i < nparams; ++i) {
        if (key == sig.params[i]) {
          index = i;
          break;
        }
      }
      if (index == nparams) {
        type_err(mivra::core::format("{}() got an unexpected keyword argument '{}'", sig.name, key));
      }
      if (values_[index].ptr() != nullptr) {
        type_err(mivra::core::format("{}() got multiple values for argument '{}'", sig.name, key));
      }
      values_[index] = item.second;
    }
  }
  std::vector<const char*> missing_pos, missing_kw;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (values_[i].ptr() == nullptr) (i < max_pos ? missing_pos : missing_kw).push_back(sig.params[i]);
  }
  if (!missing_pos.empty()) {
    type_err(mivra::core::format("{}() missing {} required positional argument{}: {}", sig.name, missing_pos.size(),
                                 missing_pos.size() == 1 ? "" : "s", name_list(missing_pos)));
  }
  if (!missing_kw.empty()) {
    type_err(mivra::core::format("{}() missing {} required keyword argument{}: {}", sig.name, missing_kw.size(),
                                 missing_kw.size() == 1 ? "" : "s", name_list(missing_kw)));
  }
}

py::array Args::array(std::size_t i, int typenum, int ndim) const {
  try {
    return typed_array(values_[i], typenum, ndim);
  } catch (py::error_already_set& e) {
    rethrow_named(e, i);
  }
}

void Args::rethrow_named(py::error_already_set& e, std::size_t i) const {
  PyObject* kind = PyExc_TypeError;
  if (!e.matches(kind)) {
    if (!sig_->name_every_error) throw;
    if (e.matches(PyExc_OverflowError)) {
      kind = PyExc_OverflowError;
    } else if (e.matches(PyExc_ValueError)) {
      kind = PyExc_ValueError;
    } else {
      throw;
    }
  }
  const std::string reason = py::str(e.value()).cast<std::string>();
  e.restore();
  py::raise_from(kind, mivra::core::format("argument '{}': {}", sig_->params[i], reason).c_str());
  throw py::error_already_set();
}

py::object make_function(py::handle scope, Signature sig, const char* doc, Body body) {
  py::options options;
  options.disable_function_signatures();
  const char* name = sig.name;
  auto fn = py::cpp_function(
      [sig = std::move(sig), body = std::move(body)](py::args args, py::kwargs kwargs) -> py::object {
        Args bound(sig, args, kwargs);
        return body(bound);
      },
      py::name(name), py::scope(scope), py::doc(doc));
  return fn;
}

namespace {

// Methods are method descriptors, as the methods of CPython's own types are:
// inspect then reports "(self, a)" on the class and "(a)" on an instance, and
// CPython refuses an object of another class as self before the body runs.
// A descriptor's C function receives no closure, so each method gets a
// trampoline of its own that forwards to the pybind11 function holding the
// body. Classes and their methods live as long as the process.
constexpr std::size_t kMaxMethods = 1024;
PyObject* g_method_impl[kMaxMethods];
std::size_t g_method_count = 0;

template <std::size_t N>
PyObject* method_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* full = PyTuple_New(n + 1);
  if (full == nullptr) return nullptr;
  Py_INCREF(self);
  PyTuple_SET_ITEM(full, 0, self);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(args, i);
    Py_INCREF(item);
    PyTuple_SET_ITEM(full, i + 1, item);
  }
  PyObject* result = PyObject_Call(g_method_impl[N], full, kwargs);
  Py_DECREF(full);
  return result;
}

template <std::size_t... I>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {&method_trampoline<I>...};
}

constexpr auto kTrampolines = make_trampolines(std::make_index_sequence<kMaxMethods>{});

char* persistent_copy(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  char* copy = new char[n];
  std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

void def_method(py::handle cls, Signature sig, const char* doc, MethodBody body) {
  py::options options;
  options.disable_function_signatures();
  if (g_method_count == kMaxMethods) mivra::core::internal_failure("too many native methods");
  const char* name = sig.name;
  py::cpp_function impl(
      [sig = std::move(sig), body = std::move(body)](py::object self, py::args args, py::kwargs kwargs) -> py::object {
        Args bound(sig, args, kwargs);
        return body(self, bound);
      },
      py::name(name));
  const std::size_t slot = g_method_count++;
  g_method_impl[slot] = impl.release().ptr();
  auto* def = new PyMethodDef{persistent_copy(name),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[slot])),
                              METH_VARARGS | METH_KEYWORDS, persistent_copy(doc)};
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (descr == nullptr) throw py::error_already_set();
  py::setattr(cls, def->ml_name, py::reinterpret_steal<py::object>(descr));
}

void def_static(py::handle cls, Signature sig, const char* doc, Body body) {
  const char* name = sig.name;
  py::object fn = make_function(cls, std::move(sig), doc, std::move(body));
  py::setattr(cls, name, py::staticmethod(fn));
}

}  // namespace zorvane
