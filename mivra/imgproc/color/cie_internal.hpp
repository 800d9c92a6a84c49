// Shared plumbing of the float 3-channel colour kernels: the strip runner, the
// size-checked `_impl` wrapper, and the entry points of the vector paths (in
// the *_simd.cpp files). Vector entries convert a run of n pixels with n a
// multiple of 4; the kernels finish the last n mod 4 pixels with the per-pixel
// definition.
#pragma once

#include <array>
#include <cstddef>
#include <expected>

#include "mivra/core/parallel.hpp"
#include "mivra/image/image.hpp"
#include "mivra/imgproc/color/matrix.hpp"

namespace mivra::imgproc::color::detail {

inline constexpr std::size_t kSerialPixels = std::size_t{1} << 20;
inline constexpr std::size_t kBlockF32 = 8;

// Runs body(src, dst, pixels) over a run of n pixels of cs source and cd
// destination elements: on the calling thread below 2^20 pixels, otherwise in
// at most T strips (T = pool threads) of ceil(n / T) pixels rounded up to
// `block` (a power of two), one strip per task.
template <typename S, typename D, typename Body>
void run_strips(const S* src, D* dst, std::size_t n, std::size_t cs, std::size_t cd, std::size_t block,
                Body&& body) {
  if (n < kSerialPixels) {
    body(src, dst, n);
    return;
  }
  const std::size_t threads = core::max_threads() > 0 ? core::max_threads() : 1;
  const std::size_t strip = ((n + threads - 1) / threads + block - 1) & ~(block - 1);
  const std::size_t strips = (n + strip - 1) / strip;
  core::parallel_for_items(strips, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t first = k * strip;
      const std::size_t count = first + strip < n ? strip : n - first;
      body(src + first * cs, dst + first * cd, count);
    }
  });
}

// A 3 -> 3 float kernel: vector blocks for the first n - n mod 4 pixels, then
// pixel(src3, dst3) for the rest; strips above 2^20 pixels.
template <typename Vector, typename Pixel>
void run_f32_3(const float* src, float* dst, std::size_t n, Vector&& vector, Pixel&& pixel) {
  run_strips(src, dst, n, 3, 3, kBlockF32, [&](const float* s, float* d, std::size_t count) {
    const std::size_t v = count & ~std::size_t{3};
    if (v > 0) vector(s, d, v);
    for (std::size_t i = v; i < count; ++i) pixel(s + 3 * i, d + 3 * i);
  });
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
  if (src.width() != dst.width() || src.height() != dst.height()) {
    return std::unexpected(image::ImageError::invalid_image_size(src.width(), src.height(), dst.width(), dst.height()));
  }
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
