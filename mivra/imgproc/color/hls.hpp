// RGB <-> HLS on float images, channels (H, L, S), each on 0..255. Nothing is
// clamped.
//
// Forward: L = (max + min) / 2; S = delta / (L <= 0.5 ? max + min : 2 - (max + min))
// (0 when delta is 0), then L and S times 255 (hue as in hue.hpp). Inverse: the
// usual q/p construction with the hue fraction t0 = (H * 360/255) / 360 shifted
// by +1/3, 0 and -1/3 for R, G and B and wrapped into 0..1.
#pragma once

#include <cstddef>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::hls {

inline constexpr std::size_t kBlockF32 = 8;

namespace kernels {

// Scalar kernels over n consecutive interleaved pixels: the definitions.
void hls_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n);
void rgb_from_hls_f32_scalar(const float* src, float* dst, std::size_t n);

// Vector kernels (best SIMD target of this CPU, scalar tail). For inputs on
// 0..255 they take the same branches as the definitions and agree with them to
// the last bit.
void hls_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n);
void hls_from_rgb_f32_streamed(const float* src, float* dst, std::size_t n);
void rgb_from_hls_f32_kernel(const float* src, float* dst, std::size_t n);
void rgb_from_hls_f32_streamed(const float* src, float* dst, std::size_t n);

}  // namespace kernels

[[nodiscard]] std::expected<void, image::ImageError> hls_from_rgb_impl(const image::Image<float, 3>& src,
                                                                       image::Image<float, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_hls_impl(const image::Image<float, 3>& src,
                                                                       image::Image<float, 3>& dst);

}  // namespace mivra::imgproc::color::hls
