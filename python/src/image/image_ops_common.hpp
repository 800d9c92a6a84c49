// Shared steps of the Image operations: typed views of an image's pixels, new
// owned results, and kernels run without the interpreter lock.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>

#include "frame/array_borrow.hpp"
#include "frame/gil.hpp"
#include "frame/numpy_view.hpp"
#include "frame/run_kernel.hpp"
#include "image/image.hpp"
#include "image/image_members.hpp"

namespace zorvane::image_ops {

namespace mi = mivra::image;

// A new owned state of the given layout over `bytes`; no format.
inline PyImageApi owned_state(AlignedBytes bytes, std::string mode, std::size_t height, std::size_t width,
                              std::size_t channels, Dtype dtype, mi::ColorSpace color_space) {
  return PyImageApi(Backing(std::move(bytes)), std::move(mode), height, width, channels, nullptr, dtype, color_space);
}

// The host pixels of `s` as samples of T (the caller checked host and dtype),
// borrowed shared while the slice lives (borrow_pixels): ValueError "The
// given array is already borrowed" while another call writes them, whether
// they are read with the lock held or released.
template <typename T>
ArraySlice<T> samples(const PyImageApi& s) {
  return {{static_cast<const T*>(s.backing.data()), s.height * s.width * s.channels}, borrow_pixels(s)};
}
template <typename T>
std::span<T> samples_of(AlignedBytes& bytes) {
  return {reinterpret_cast<T*>(bytes.data()), bytes.len() / sizeof(T)};
}

// A kernel's view of an image's pixels, whose bytes stay borrowed shared
// (frame/array_borrow.hpp) while the view lives: pixels that a call in
// another thread is writing as its `out=` (an array the image borrows, or
// the image's numpy() view) are refused with ValueError "The given array is
// already borrowed" instead of being read mid-write.
template <typename T, std::size_t C>
struct PixelView : mi::Image<T, C> {
  ArrayBorrow borrow;
};

// A view of `s` with C channels (Exception with the ImageError text for
// another channel count), borrowed while it lives.
template <typename T, std::size_t C>
PixelView<T, C> view_of(const PyImageApi& s) {
  auto view = borrow_self<T, C>(s);
  if (!view) to_pyerr(view.error());
  return {std::move(*view), borrow_pixels(s)};
}

// A writable view over a new owned buffer of height x width x C samples of T.
template <typename T, std::size_t C>
mi::Image<T, C> view_over(AlignedBytes& bytes, std::size_t height, std::size_t width) {
  auto view = mi::Image<T, C>::from_resource({width, height},
                                              host_view_resource(bytes.data(), height * width * C * sizeof(T), false));
  if (!view) to_pyerr(view.error());
  return std::move(*view);
}

// The (H, W, C) owned result of an 8-bit 3-channel kernel: allocate, run with
// the lock released, wrap with the given metadata.
template <std::size_t Cd, typename T, typename Kernel>
PyImageApi owned_result_sized(std::size_t height, std::size_t width, std::string mode, mi::ColorSpace color_space,
                              Dtype dtype, Kernel&& kernel) {
  auto [bytes, size] = alloc_output_owned<Cd>(dtype, width, height);
  auto dst = view_over<T, Cd>(bytes, height, width);
  run_released([&] { return kernel(dst); });
  return owned_state(std::move(bytes), std::move(mode), height, width, Cd, dtype, color_space);
}

// owned_result_sized with the source's height and width.
template <std::size_t Cd, typename T, typename Kernel>
PyImageApi owned_result(const PyImageApi& s, std::string mode, mi::ColorSpace color_space, Dtype dtype,
                        Kernel&& kernel) {
  return owned_result_sized<Cd, T>(s.height, s.width, std::move(mode), color_space, dtype,
                                   std::forward<Kernel>(kernel));
}

}  // namespace zorvane::image_ops
