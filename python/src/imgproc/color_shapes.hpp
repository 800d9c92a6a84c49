// The calling shapes shared by the colour functions of zorvane.imgproc. Each
// runs one conversion `impl(src, dst)` (returning std::expected<void,
// ImageError>) in the six steps of python/src/README.md: borrow the input and
// allocate the output with the lock held, convert with it released, then
// return the output or raise the ImageError's message as Exception.
//
//   convert_u8<Cs, Cd>(args, i, impl)     uint8 (H, W, Cs) array or Image -> uint8 (H, W, Cd),
//                                         an Image input gives an Image result
//   convert_f32<Cs, Cd>(args, i, name, impl) float32 only (ValueError naming `name`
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
py::object convert_u8(const Args& args, std::size_t index, Impl&& impl) {
  ImageArg image(args, index);
  const auto src = image.require(NPY_UBYTE).view<std::uint8_t, Cs>();
  return image.result(run_conversion<std::uint8_t, Cd>(src, std::forward<Impl>(impl)));
}

// Float32-only functions: the dtype check naming the function comes first,
// then the array (or an Image's view) is borrowed with the contiguity,
// alignment and channel checks.
template <std::size_t Cs, std::size_t Cd, typename Impl>
py::object convert_f32(const Args& args, std::size_t index, const char* name, Impl&& impl) {
  ImageArg image(args, index);
  require_f32_host(image, name);
  const auto src = image.require(NPY_FLOAT).view<float, Cs>();
  return image.result(run_conversion<float, Cd>(src, std::forward<Impl>(impl)));
}

// Float32 NumPy arrays only: parameter `index` must already be a 3-D float32
// array (TypeError "argument 'NAME': ..."); no Image is accepted.
template <std::size_t Cs, std::size_t Cd, typename Impl>
py::object convert_f32_array(const Args& args, std::size_t index, Impl&& impl) {
  ImageArg image = ImageArg::array(args, index, NPY_FLOAT);
  return run_conversion<float, Cd>(image.view<float, Cs>(), std::forward<Impl>(impl));
}

}  // namespace zorvane::color_shapes
