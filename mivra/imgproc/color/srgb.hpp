// sRGB transfer function on interleaved float RGB images: gamma expansion
// (sRGB -> linear RGB) and gamma compression (linear RGB -> sRGB), the same
// function for every channel. Negative values and NaN map to 0; values above 1
// are not clamped.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::cie {

// The per-value definitions. Every step rounds to single precision; no
// multiply is fused with an add; powf is the C library's.
//   expand:   x = max(c, 0); x <= 0.04045 ? x * (1/12.92) : powf((x + 0.055) * (1/1.055), 2.4)
//   compress: x = max(c, 0); x <= 0.0031308 ? x * 12.92 : powf(x, 1/2.4) * 1.055 - 0.055
// The reciprocals are the single-precision quotients of single-precision
// operands (1/1.055 is 0x3F72A76F, one unit above the float nearest 1/1.055).
inline float srgb_expand(float c) {
  const float x = c > 0.0f ? c : 0.0f;
  if (x <= std::bit_cast<float>(std::uint32_t{0x3D25AEE6})) {
    return x * std::bit_cast<float>(std::uint32_t{0x3D9E8391});
  }
  const float t = (x + std::bit_cast<float>(std::uint32_t{0x3D6147AE})) * std::bit_cast<float>(std::uint32_t{0x3F72A76F});
  return ::powf(t, std::bit_cast<float>(std::uint32_t{0x4019999A}));
}

inline float srgb_compress(float c) {
  const float x = c > 0.0f ? c : 0.0f;
  if (x <= std::bit_cast<float>(std::uint32_t{0x3B4D2E1C})) {
    return x * std::bit_cast<float>(std::uint32_t{0x414EB852});
  }
  const float p = ::powf(x, std::bit_cast<float>(std::uint32_t{0x3ED55555}));
  return p * std::bit_cast<float>(std::uint32_t{0x3F870A3D}) + std::bit_cast<float>(std::uint32_t{0xBD6147AE});
}

namespace kernels {

// Convert n interleaved RGB pixels (3n floats in, 3n out). Vector blocks
// replace powf by a polynomial approximation (expansion within 4e-4 and
// compression within 2e-4 of the definition on 0..1); the last n mod 4 pixels
// follow the definition exactly. Runs through the strip dispatcher.
void linear_rgb_from_rgb_f32(const float* src, float* dst, std::size_t n);
void rgb_from_linear_rgb_f32(const float* src, float* dst, std::size_t n);

// The per-value definition for every pixel, on the calling thread.
void linear_rgb_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n);
void rgb_from_linear_rgb_f32_scalar(const float* src, float* dst, std::size_t n);

}  // namespace kernels

// Fail with InvalidImageSize (src w, src h, dst w, dst h) when the sizes
// differ; nothing is written then.
[[nodiscard]] std::expected<void, image::ImageError> linear_rgb_from_rgb_impl(const image::Image<float, 3>& src,
                                                                             image::Image<float, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_linear_rgb_impl(const image::Image<float, 3>& src,
                                                                             image::Image<float, 3>& dst);

}  // namespace mivra::imgproc::color::cie
