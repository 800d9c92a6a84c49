// Row kernels of normalize_rgb_u8: the scalar definitions of its two forms and
// the vector version of the fused one.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::normalize::detail {

// dst[3i + c] = fma(scale[c], src[3i + c], bias[c]) for `pixels` interleaved
// RGB pixels: the product and the sum rounded once.
inline void affine_rgb_fused_scalar(const std::uint8_t* src, float* dst, std::size_t pixels,
                                    const std::array<float, 3>& scale, const std::array<float, 3>& bias) {
  for (std::size_t i = 0; i < pixels * 3; i += 3) {
    for (std::size_t c = 0; c < 3; ++c) dst[i + c] = std::fma(scale[c], static_cast<float>(src[i + c]), bias[c]);
  }
}

// dst[3i + c] = bias[c] + (scale[c] * src[3i + c]), the product rounded to f32
// before the sum.
inline void affine_rgb_rounded_scalar(const std::uint8_t* src, float* dst, std::size_t pixels,
                                      const std::array<float, 3>& scale, const std::array<float, 3>& bias) {
  for (std::size_t i = 0; i < pixels * 3; i += 3) {
    for (std::size_t c = 0; c < 3; ++c) dst[i + c] = bias[c] + scale[c] * static_cast<float>(src[i + c]);
  }
}

// affine_rgb_fused_scalar on the best vector target (same bits).
void affine_rgb_fused_vector(const std::uint8_t* src, float* dst, std::size_t pixels,
                             const std::array<float, 3>& scale, const std::array<float, 3>& bias);

}  // namespace mivra::imgproc::normalize::detail
