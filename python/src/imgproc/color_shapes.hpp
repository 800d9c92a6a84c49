// The calling shapes shared by the colour functions of zorvane.imgproc. Each
// runs one conversion `impl(src, dst)` (returning std::expected<void,
// ImageError>) in the six steps of python/src/README.md: borrow the input and
// allocate the output with the lock held, convert with it released, then
// return the output or raise the ImageError's message as Exception.
//
//   convert_u8<Cs, Cd>(image, impl)       uint8 (H, W, Cs) array or Image -> uint8 (H, W, Cd),
//                                         an Image input gives an Image result
//   convert_f32<Cs, Cd>(image, name, impl) float32 only (ValueError naming `name`
//                                         for any other dtype), array or Image
//   convert_f32_array<Cs, Cd>(args, i, impl) float32 NumPy array only, checked
//                                         by the argument conversion of parameter i
//   run_conversion<Cd>(src, impl)         the shared tail: allocate, convert, raise
#pragma once

#include <expected>
#include <utility>

#include "frame/binding.hpp"

namespace zorvane::color_shapes {

// Allocates the (H, W, Cd) output of `src`'s size, runs impl(src, out) with
// the interpreter lock released and returns the output array, or raises the
// conversion's ImageError (the output array is dropped).
template <typename Td, std::size_t Cd, typename Ts, std::size_t Cs, typename Impl>
py::object run_conversion(const mivra::image::Image<Ts, Cs>& src, Impl&& impl) {
  return run_into_new_output<Td, Cd>(src.width(), src.height(),
                                     [&](mivra::image::Image<Td, Cd>& dst) { return impl(src, dst); });
}

// 8-bit functions: an Image is replaced by its numpy() view (the result is
// wrapped back as an Image); the array must be 3-D uint8 (TypeError), C-contiguous
// and of Cs channels (ValueError).
template <std::size_t Cs, std::size_t Cd, typename Impl>
py::object convert_u8(py::handle image, Impl&& impl) {
  py::object view = host_view(image);
  py::array arr = typed_array(view, NPY_UBYTE, 3);
  require_c_contig(arr, "numpy array");
  const auto src = wrap_validated<Cs>(arr);
  return wrap_result_like(image, run_conversion<std::uint8_t, Cd>(src, std::forward<Impl>(impl)));
}

// Float32-only functions: the dtype check naming the function comes first,
// then the array (or an Image's view) is borrowed with the contiguity,
// alignment and channel checks.
template <std::size_t Cs, std::size_t Cd, typename Impl>
py::object convert_f32(py::handle image, const char* name, Impl&& impl) {
  require_f32_host(image, name);
  py::object view = host_view(image);
  py::array arr = typed_array(view, NPY_FLOAT, 3);
  const auto src = numpy_as_image_t<float, Cs>(arr);
  return wrap_result_like(image, run_conversion<float, Cd>(src, std::forward<Impl>(impl)));
}

// Float32 NumPy arrays only: parameter `index` must already be a 3-D float32
// array (TypeError "argument 'NAME': ..."); no Image is accepted.
template <std::size_t Cs, std::size_t Cd, typename Impl>
py::object convert_f32_array(const Args& args, std::size_t index, Impl&& impl) {
  py::array arr = args.array(index, NPY_FLOAT, 3);
  const auto src = numpy_as_image_t<float, Cs>(arr);
  return run_conversion<float, Cd>(src, std::forward<Impl>(impl));
}

}  // namespace zorvane::color_shapes
