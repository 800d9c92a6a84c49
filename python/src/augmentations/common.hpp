// Shared pieces of the zorvane.augmentations transforms: the per-thread
// augmentation generator and its draws, the borrow flag that keeps a
// transform exclusive during __call__, the Image argument, the parameter
// dictionaries, the constructor range check and the texts of ranges.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "frame/binding.hpp"
#include "frame/native_class.hpp"
#include "image/image.hpp"
#include "mivra/core/rng.hpp"

namespace zorvane::augment {

using mivra::core::ChaCha12;

// ---- Generator ---------------------------------------------------------------

// The calling thread's seeded generator when set_seed gave it one, else its
// OS-seeded generator (created on first use). Used for one sampling step with
// the interpreter lock held.
ChaCha12& thread_generator();
// set_seed(seed) / set_seed(None) for the calling thread.
void seed_thread(std::optional<std::uint64_t> seed);

// A closed range [lo, hi] of doubles.
struct Range {
  double lo;
  double hi;
};

// True when a range draw over `r` is defined: lo <= hi and a finite width.
bool drawable(Range r);
// RuntimeError "<owner>: cannot draw from the range (<lo>, <hi>) ..." unless
// drawable(r). Callers check every range a sampling step uses before its
// first draw, so a refused step consumes no words.
void require_drawable(std::string_view owner, Range r);
// lo + (hi - lo) * u, u = (x >> 12) * 2^-52 from one 64-bit draw.
double range_draw(ChaCha12& g, Range r);
// (x >> 11) * 2^-53 from one 64-bit draw.
double unit_draw(ChaCha12& g);
// Uniform in [0, k].
std::uint64_t int_range_draw(ChaCha12& g, std::uint64_t k);

// The state shared by the transforms that keep their last sampled parameters:
// the dict is handed out as it is (callers may store anything in it, the
// transform itself included), so it takes part in the cycle collector.
struct SampledParams {
  py::object last_params;
  BorrowFlag borrow;

  int gc_traverse(visitproc visit, void* arg) const {
    Py_VISIT(last_params.ptr());
    return 0;
  }
  void gc_clear() { last_params = py::none(); }
};

// ---- Arguments -------------------------------------------------------------------

// An argument that must be an Image (or subclass); conversion through Args
// gives TypeError "argument 'img': '<type>' object is not an instance of
// 'Image'".
struct ImageObject {
  py::handle obj;
  PyImageApi& state() const { return image_state(obj); }
};

// A dict (or subclass) argument.
struct DictArg {
  py::handle obj;
};

// The params argument: nothing for absent or None, the dict itself for a dict
// (or subclass); TypeError naming `params` for anything else.
std::optional<py::handle> params_arg(const Args& a, std::size_t index);

// dict_get: the value under `key` converted to T (bool, double or u64); the
// conversion's exception as it is. A missing key is a broken precondition:
// RuntimeError "<owner>: params dict has no key "<key>"".
bool dict_get_bool(std::string_view owner, py::handle params, const char* key);
double dict_get_double(std::string_view owner, py::handle params, const char* key);
std::uint64_t dict_get_u64(std::string_view owner, py::handle params, const char* key);
// The raw value under `key` (same missing-key error).
py::object dict_get_object(std::string_view owner, py::handle params, const char* key);

// {"flip": value}.
py::dict dict_single(bool value);

// ---- Range check and texts -----------------------------------------------------

// The constructor check: ValueError "value must be non-negative, got {}" or
// "values should be between ({}, {})"; returns (lo, hi).
Range check_input(double value, double center, std::optional<std::pair<double, double>> bounds);

// "(lo, hi)" with both values in debug form.
std::string pair_text(Range r);

// tp_repr of a NativeClass value that holds a `BorrowFlag borrow` member,
// rendered by `Render(const T&)` under a shared use.
template <typename Class, auto Render>
PyObject* shared_repr(PyObject* self) {
  return call_guarded([&] {
    auto& value = Class::get(self);
    SharedBorrow use(value.borrow);
    return py::str(Render(value));
  });
}

}  // namespace zorvane::augment

namespace zorvane {
template <>
struct From<augment::DictArg> {
  static augment::DictArg convert(py::handle obj) {
    if (!PyDict_Check(obj.ptr())) type_err(cast_text(obj, "dict"));
    return {obj};
  }
};
template <>
struct From<augment::ImageObject> {
  static augment::ImageObject convert(py::handle obj) {
    if (!is_image(obj)) type_err(cast_text(obj, "Image"));
    return {obj};
  }
};
}  // namespace zorvane

namespace zorvane::augment {
// Class definitions of the submodule, each contributing its names.
void define_color_jitter(Entries& entries);
}  // namespace zorvane::augment
