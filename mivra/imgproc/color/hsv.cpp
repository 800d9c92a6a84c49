/*
 * Defines RGB <-> HSV per interleaved pixel and passes the vector kernels to convert_pixels for
 * whole images. The scalar functions are also the reference for the vector kernels and finish
 * their tail, so the order of float operations has to stay in step on both sides for a pixel to
 * get the same bits from either.
 */
#include "mivra/imgproc/color/hsv.hpp"

#include <cmath>

#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/color/hue.hpp"
#include "mivra/imgproc/color/kernel_common.hpp"

namespace mivra::imgproc::color::hsv {
namespace kernels {

void hsv_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 3) {
    const hue::Extremes e = hue::extremes(src[0], src[1], src[2]);
    const float h = hue::hue(e);
    // Black needs the test to avoid 0/0; other grays get 0 from their zero delta.
    const float s = e.max == 0.0f ? 0.0f : (e.delta / e.max) * 255.0f;
    dst[0] = h, dst[1] = s, dst[2] = e.max * 255.0f;
  }
}

void rgb_from_hsv_f32_scalar(const float* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 3) {
    const float h6 = src[0] * hue::k6Over255;
    const float s = src[1] * hue::k1Over255;
    const float v = src[2] * hue::k1Over255;
    const float c = s * v;
    const float m = v - c;
    // Flooring keeps h6 mod 2 non-negative for negative hues: h6 = -0.5 gives f = -1 and t = 1.5.
    const float f = std::floor(h6 * 0.5f);
    float t = h6 - (f + f);
    t = t - 1.0f;
    const float x = c * (1.0f - std::fabs(t));
    float r, g, b;
    // Saturating matters because a plain cast of an out-of-range float is undefined.
    switch (core::saturate_cast<std::int32_t>(std::floor(h6))) {
      case 0: r = c, g = x, b = 0.0f; break;
      case 1: r = x, g = c, b = 0.0f; break;
      case 2: r = 0.0f, g = c, b = x; break;
      case 3: r = 0.0f, g = x, b = c; break;
      case 4: r = x, g = 0.0f, b = c; break;
      default: r = c, g = 0.0f, b = x; break;
    }
    // Adding m makes the largest channel v and the smallest v - c.
    dst[0] = (r + m) * 255.0f, dst[1] = (g + m) * 255.0f, dst[2] = (b + m) * 255.0f;
  }
}

}  // namespace kernels

std::expected<void, image::ImageError> hsv_from_rgb_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return convert_pixels(src, dst, kBlockF32, kernels::hsv_from_rgb_f32_kernel, kernels::hsv_from_rgb_f32_streamed);
}

std::expected<void, image::ImageError> rgb_from_hsv_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return convert_pixels(src, dst, kBlockF32, kernels::rgb_from_hsv_f32_kernel, kernels::rgb_from_hsv_f32_streamed);
}

}  // namespace mivra::imgproc::color::hsv
