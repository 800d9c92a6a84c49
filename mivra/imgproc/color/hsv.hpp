// RGB <-> HSV on float images, every channel on 0..255 (H is the hue angle
// times 255/360; S and V their 0..1 values times 255). Nothing is clamped.
//
// Forward: S = max == 0 ? 0 : (delta / max) * 255, V = max * 255 (r, g, b =
// channel / 255; see hue.hpp for H). Inverse: h6 = H * 6/255, C = s v,
// X = C (1 - |h6 mod 2 - 1|), sector floor(h6) selects the channel pattern;
// sectors other than 0..4 (5, 6 for H = 255, negative hues) give (C, 0, X).
#pragma once

#include <cstddef>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::hsv {

inline constexpr std::size_t kBlockF32 = 8;

namespace kernels {

// Scalar kernels over n consecutive interleaved pixels: the definitions.
void hsv_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n);
void rgb_from_hsv_f32_scalar(const float* src, float* dst, std::size_t n);

// Vector kernels (best SIMD target of this CPU, scalar tail). For inputs on
// 0..255 they take the same branches and sectors as the definitions and agree
// with them to the last bit.
void hsv_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n);
void hsv_from_rgb_f32_streamed(const float* src, float* dst, std::size_t n);
void rgb_from_hsv_f32_kernel(const float* src, float* dst, std::size_t n);
void rgb_from_hsv_f32_streamed(const float* src, float* dst, std::size_t n);

}  // namespace kernels

[[nodiscard]] std::expected<void, image::ImageError> hsv_from_rgb_impl(const image::Image<float, 3>& src,
                                                                       image::Image<float, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_hsv_impl(const image::Image<float, 3>& src,
                                                                       image::Image<float, 3>& dst);

}  // namespace mivra::imgproc::color::hsv
