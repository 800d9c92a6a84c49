// Helpers shared by the Image methods that compute new images: typed views of
// an image's pixels and kernels run into a new owned buffer.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "frame/binding.hpp"
#include "image/image.hpp"

namespace zorvane {

// The pixels of a host image as a read-only typed view with C channels; the
// channel-mismatch ImageError is raised as Exception.
template <typename T, std::size_t C>
mivra::image::Image<T, C> view_of(const PyImageApi& s) {
  auto v = borrow_self<T, C>(s);
  if (!v) to_pyerr(v.error());
  return std::move(*v);
}

constexpr Dtype dtype_for(std::uint8_t) { return Dtype::U8; }
constexpr Dtype dtype_for(std::uint16_t) { return Dtype::U16; }
constexpr Dtype dtype_for(float) { return Dtype::F32; }

// A new zero-filled owned height x width x C buffer of T and a writable view
// of it.
template <typename T, std::size_t C>
std::pair<Backing, mivra::image::Image<T, C>> new_owned(std::size_t width, std::size_t height) {
  auto [bytes, size] = alloc_output_owned<C>(dtype_for(T{}), width, height);
  Backing backing(std::move(bytes));
  auto view = borrow_image<T, C>(backing, height, width, C, true);
  if (!view) to_pyerr(view.error());
  return {std::move(backing), std::move(*view)};
}

// Runs kernel(dst) with the interpreter lock released on a new owned
// height x width x C buffer and returns the state holding it (mode and colour
// space as given, no format); a kernel error frees the buffer and raises
// Exception(message).
template <typename T, std::size_t C, typename Kernel>
PyImageApi run_into_owned(std::size_t width, std::size_t height, std::string mode, mivra::image::ColorSpace cs,
                          Kernel&& kernel) {
  auto [backing, dst] = new_owned<T, C>(width, height);
  std::expected<void, mivra::image::ImageError> result;
  {
    ReleaseGil nogil;
    result = kernel(dst);
  }
  if (!result) to_pyerr(result.error());
  return PyImageApi(std::move(backing), std::move(mode), height, width, C, nullptr, dtype_for(T{}), cs);
}

// A new owned image of the same metadata as `s` (no format) over `bytes`.
inline PyImageApi owned_like(const PyImageApi& s, AlignedBytes bytes, std::size_t height, std::size_t width,
                             std::size_t channels) {
  return PyImageApi(Backing(std::move(bytes)), s.mode, height, width, channels, nullptr, s.dtype, s.color_space);
}

}  // namespace zorvane
