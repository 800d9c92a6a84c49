#include "frame/args.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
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

Args::Args(const Signature& sig) : sig_(&sig), size_(sig.params.size()), values_(inline_) {
  if (size_ > kInline) [[unlikely]] {
    spill_.reset(new py::handle[size_]);
    values_ = spill_.get();
  }
}

Args::Args(const Signature& sig, const py::args& args, const py::kwargs& kwargs)
    : Args(sig, args.ptr(), kwargs ? kwargs.ptr() : nullptr) {}

Args::Args(const Signature& sig, PyObject* args, PyObject* kwargs) : Args(sig) {
  bind_positional(&PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(args)));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(key, value);
  }
  check_required();
}

void Args::bind(PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  if (size_ > kInline) {
    spill_.reset(new py::handle[size_]);
    values_ = spill_.get();
  }
  bind_positional(args, nargs);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)]);
  }
  check_required();
}

void Args::bind_positional(PyObject* const* args, std::size_t npos) {
  const Signature& sig = *sig_;
  const std::size_t max_pos = std::min(sig.max_positional, size_);
  if (npos > max_pos) [[unlikely]] {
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
}

std::string lower_text(std::string_view text) {
  const py::str original(text.data(), text.size());
  return from_py<std::string>(original.attr("lower")());
}

void Args::bind_keyword(PyObject* key, PyObject* value) {
  const Signature& sig = *sig_;
  // Keyword names are str; an exact one is compared by its UTF-8 text in
  // place, anything else (and a name UTF-8 cannot hold, which matches no
  // parameter) goes through str() as it always did.
  std::string_view name;
  std::string converted;
  Py_ssize_t n = 0;
  const char* text = PyUnicode_CheckExact(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
  if (text != nullptr) {
    name = std::string_view(text, static_cast<std::size_t>(n));
  } else {
    clear_expected({PyExc_UnicodeEncodeError});
    converted = str_text(key);
    name = converted;
  }
  std::size_t index = size_;
  for (std::size_t i = 0; i < size_; ++i) {
    if (name == sig.params[i]) {
      index = i;
      break;
    }
  }
  if (index == size_) [[unlikely]] {
    type_err(mivra::core::format("{}() got an unexpected keyword argument '{}'", sig.name, name));
  }
  if (values_[index].ptr() != nullptr) [[unlikely]] {
    type_err(mivra::core::format("{}() got multiple values for argument '{}'", sig.name, name));
  }
  values_[index] = value;
}

void Args::check_required() const {
  const Signature& sig = *sig_;
  bool complete = true;
  for (std::size_t i = 0; i < sig.required; ++i) complete = complete && values_[i].ptr() != nullptr;
  if (complete) [[likely]] return;
  const std::size_t max_pos = std::min(sig.max_positional, size_);
  std::vector<const char*> missing_pos, missing_kw;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (values_[i].ptr() == nullptr) (i < max_pos ? missing_pos : missing_kw).push_back(sig.params[i]);
  }
  if (!missing_pos.empty()) {
    type_err(mivra::core::format("{}() missing {} required positional argument{}: {}", sig.name, missing_pos.size(),
                                 missing_pos.size() == 1 ? "" : "s", name_list(missing_pos)));
  }
  type_err(mivra::core::format("{}() missing {} required keyword argument{}: {}", sig.name, missing_kw.size(),
                               missing_kw.size() == 1 ? "" : "s", name_list(missing_kw)));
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
  const std::string reason = str_text(e.value());
  e.restore();
  py::raise_from(kind, mivra::core::format("argument '{}': {}", sig_->params[i], reason).c_str());
  throw py::error_already_set();
}

namespace {

// Runs one bound call: the arguments are bound to `sig` and the body runs on
// them; C++ exceptions become the pending Python error through the one
// mapping every entry point uses (pybind11's translator too). Bodies convert
// their arguments through Args, never through pybind11 casters that keep
// temporaries, so no pybind11 call frame is opened.
template <typename Call>
PyObject* run_call(Call&& call) {
  try {
    return call().release().ptr();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// A function's signature and body, kept by the function object (its
// __self__, a capsule) for as long as the function lives. Calls use
// CPython's vector convention straight into the body: no argument tuple,
// keyword dict or overload resolution per call.
constexpr const char* kFunctionImplName = "zorvane.function";

struct FunctionImpl {
  Signature sig;
  Body body;
  std::string name;
  std::string doc;
  PyMethodDef def{};
};

PyObject* call_function(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  auto* impl = static_cast<FunctionImpl*>(PyCapsule_GetPointer(self, kFunctionImplName));
  if (impl == nullptr) return nullptr;
  return run_call([&] {
    const Args bound(impl->sig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
    return impl->body(bound);
  });
}

void free_function_impl(PyObject* capsule) {
  delete static_cast<FunctionImpl*>(PyCapsule_GetPointer(capsule, kFunctionImplName));
}

}  // namespace

py::object make_function(py::handle scope, Signature sig, const char* doc, Body body) {
  auto impl = std::make_unique<FunctionImpl>();
  impl->name = sig.name;
  impl->sig = std::move(sig);
  impl->body = std::move(body);
  impl->doc = doc != nullptr ? doc : "";
  impl->def.ml_name = impl->name.c_str();
  impl->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_function));
  impl->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  impl->def.ml_doc = impl->doc.empty() ? nullptr : impl->doc.c_str();
  PyMethodDef* def = &impl->def;
  PyObject* raw = PyCapsule_New(impl.get(), kFunctionImplName, &free_function_impl);
  if (raw == nullptr) throw py::error_already_set();
  impl.release();
  py::object capsule = py::reinterpret_steal<py::object>(raw);
  // __module__ as pybind11 names it: the scope's __module__, else its __name__.
  py::object scope_module;
  if (scope) {
    if (py::hasattr(scope, "__module__")) {
      scope_module = scope.attr("__module__");
    } else if (py::hasattr(scope, "__name__")) {
      scope_module = scope.attr("__name__");
    }
  }
  PyObject* fn = PyCFunction_NewEx(def, capsule.ptr(), scope_module.ptr());
  if (fn == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fn);
}

namespace {

// Methods are method descriptors, as the methods of CPython's own types are:
// inspect then reports "(self, a)" on the class and "(a)" on an instance, and
// CPython refuses an object of another class as self before the body runs.
// A descriptor's C function receives no closure, so each method gets a
// trampoline of its own that reaches its signature and body by its slot.
// Classes and their methods live as long as the process.
constexpr std::size_t kMaxMethods = 1024;

// A body given as a plain function is called directly; a method whose
// parameters all have defaults keeps the binding of a call without arguments
// (nothing passed), so that such a call, the usual one, binds nothing.
using PlainMethodBody = py::object (*)(py::handle self, const Args&);

struct MethodImpl {
  MethodImpl(Signature s, MethodBody b)
      : sig(std::move(s)), body(std::move(b)),
        plain(body.target<PlainMethodBody>() != nullptr ? *body.target<PlainMethodBody>() : nullptr) {
    if (sig.required == 0) unbound.emplace(sig, nullptr, 0, nullptr);
  }

  Signature sig;
  MethodBody body;
  PlainMethodBody plain;
  std::optional<Args> unbound;  // refers to `sig`; the impl never moves
};
MethodImpl* g_methods[kMaxMethods];
std::size_t g_method_count = 0;

template <std::size_t N>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const MethodImpl& impl = *g_methods[N];
  if (PyVectorcall_NARGS(nargsf) == 0 && kwnames == nullptr && impl.plain != nullptr && impl.unbound) [[likely]] {
    return run_call([&] { return impl.plain(self, *impl.unbound); });
  }
  return run_call([&] {
    const Args bound(impl.sig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
    return impl.plain != nullptr ? impl.plain(self, bound) : impl.body(self, bound);
  });
}

template <std::size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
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
  if (g_method_count == kMaxMethods) mivra::core::internal_failure("too many native methods");
  const char* name = sig.name;
  const std::size_t slot = g_method_count++;
  g_methods[slot] = new MethodImpl(std::move(sig), std::move(body));
  auto* def = new PyMethodDef{persistent_copy(name),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[slot])),
                              METH_FASTCALL | METH_KEYWORDS, persistent_copy(doc)};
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
