// Shared plumbing of the float 3-channel CIE kernels: the strip body (vector
// blocks, then a per-pixel tail), its run through the strip dispatcher, the
// size-checked `_impl` wrapper, and the entry points of the vector paths (in
// the *_simd.cpp files). Vector entries convert a run of n pixels with n a
// multiple of 4; the kernels finish the last n mod 4 pixels with the per-pixel
// definition.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>

#include "mivra/image/image.hpp"
#include "mivra/imgproc/color/kernel_common.hpp"
#include "mivra/imgproc/color/matrix.hpp"

namespace mivra::imgproc::color::detail {

inline constexpr std::size_t kBlockF32 = 8;

// The strip body of a 3 -> 3 float kernel: vector blocks for the first
// n - n mod 4 pixels, then pixel(src3, dst3) for the rest.
template <typename Vector, typename Pixel>
void strip_f32_3(const float* src, float* dst, std::size_t n, Vector&& vector, Pixel&& pixel) {
  const std::size_t v = n & ~std::size_t{3};
  if (v > 0) vector(src, dst, v);
  for (std::size_t i = v; i < n; ++i) pixel(src + 3 * i, dst + 3 * i);
}

// A whole 3 -> 3 float kernel: the strip body over the chunks of the strip
// dispatcher (aligned to 8 pixels).
template <typename Vector, typename Pixel>
void run_f32_3(const float* src, float* dst, std::size_t n, Vector&& vector, Pixel&& pixel) {
  par_strip_dispatch_nm(std::span<const float>(src, 3 * n), std::span<float>(dst, 3 * n), n, 3, 3, kBlockF32,
                        [&](const float* s, float* d, std::size_t count) { strip_f32_3(s, d, count, vector, pixel); });
}

// The per-pixel form of a kernel: pixel(src3, dst3) for every pixel, on the
// calling thread.
template <typename Pixel>
void run_scalar_3(const float* src, float* dst, std::size_t n, Pixel&& pixel) {
  for (std::size_t i = 0; i < n; ++i) pixel(src + 3 * i, dst + 3 * i);
}

// Adapts a function of one pixel's three values to the (src3, dst3) form.
template <std::array<float, 3> (*F)(float, float, float)>
void pixel_of(const float* s, float* d) {
  const std::array<float, 3> out = F(s[0], s[1], s[2]);
  d[0] = out[0];
  d[1] = out[1];
  d[2] = out[2];
}

// Checks that source and destination have the same size, then runs
// kernel(src, dst, pixels) over all pixels.
template <typename Kernel>
[[nodiscard]] std::expected<void, image::ImageError> convert_f32_3(const image::Image<float, 3>& src,
                                                                  image::Image<float, 3>& dst, Kernel&& kernel) {
  if (auto ok = check_same_size(src, dst); !ok) return ok;
  const std::size_t n = src.width() * src.height();
  if (n == 0) return {};
  kernel(src.as_slice().data(), dst.as_slice_mut().data(), n);
  return {};
}

// Vector entries (n a multiple of 4).
void matrix3_affine_vector(const float* src, float* dst, std::size_t n, const matrix::Matrix3Affine& params);
void matrix3_vector(const float* src, float* dst, std::size_t n, const matrix::Matrix3& m);
void linear_rgb_from_rgb_vector(const float* src, float* dst, std::size_t n);
void rgb_from_linear_rgb_vector(const float* src, float* dst, std::size_t n);
void lab_from_rgb_vector(const float* src, float* dst, std::size_t n);
void rgb_from_lab_vector(const float* src, float* dst, std::size_t n);
void luv_from_rgb_vector(const float* src, float* dst, std::size_t n);
void rgb_from_luv_vector(const float* src, float* dst, std::size_t n);

}  // namespace mivra::imgproc::color::detail
