/*
 * Converts RGB to and from YCbCr or YUV, with the per-pixel reference loops first and the image
 * entry points after them. The entry points give convert_pixels a block size and a lambda that
 * calls the vector kernel for the chosen family. The 8-bit loops take their weights from a table,
 * while the float loops branch on the family because the channel order and the inverse formulas
 * differ.
 */
#include "mivra/imgproc/color/ycbcr.hpp"

#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/kernel_common.hpp"

namespace mivra::imgproc::color::yuv {
namespace kernels {

void ycc_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family) {
  const YccWeightsU8& w = weights_u8(family);
  constexpr int k = 2105344;  // 128.5 * 2^14: chroma offset plus rounding
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 3) {
    const int r = src[0], b = src[2];
    const int y = gray::kernels::gray_u8(src[0], src[1], src[2]);
    // No clamp is needed: the gray weights add up to 2^14, so y stays within 0..255.
    dst[0] = static_cast<std::uint8_t>(y);
    // Gray pixels have r - y = b - y = 0 and get k >> 14 = 128. Pure red (255, 0, 0) has y = 76,
    // and its Cr works out as 4196422 >> 14 = 256, which the clamp brings to 255.
    dst[1] = core::clamp_u8((w.c1[0] * (r - y) + w.c1[1] * (b - y) + k) >> 14);
    dst[2] = core::clamp_u8((w.c2[0] * (r - y) + w.c2[1] * (b - y) + k) >> 14);
  }
}

void rgb_from_ycc_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family) {
  const YccWeightsU8& w = weights_u8(family);
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 3) {
    const int y = src[0], d1 = src[1] - 128, d2 = src[2] - 128;
    // Adding 8192, half of 2^14, rounds to nearest, and the shift floors negative sums. Zero
    // chroma adds 8192 >> 14 = 0, so grays come back exactly. Red stored as y = 76, Cr = 255
    // returns 76 + 178 = 254.
    dst[0] = core::clamp_u8(y + ((w.r[0] * d1 + w.r[1] * d2 + 8192) >> 14));
    dst[1] = core::clamp_u8(y + ((w.g[0] * d1 + w.g[1] * d2 + 8192) >> 14));
    dst[2] = core::clamp_u8(y + ((w.b[0] * d1 + w.b[1] * d2 + 8192) >> 14));
  }
}

void ycc_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n, YccKind family) {
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 3) {
    const float r = src[0], g = src[1], b = src[2];
    const float y = gray::kernels::gray_f32(r, g, b);
    dst[0] = y;
    // YCbCr stores the red difference first, Yuv the blue one, so the two chroma slots swap
    // meaning between families.
    if (family == YccKind::YCbCr) {
      dst[1] = (r - y) * 0.713f + 0.5f;
      dst[2] = (b - y) * 0.564f + 0.5f;
    } else {
      dst[1] = (b - y) * 0.492f + 0.5f;
      dst[2] = (r - y) * 0.877f + 0.5f;
    }
  }
}

void rgb_from_ycc_f32_scalar(const float* src, float* dst, std::size_t n, YccKind family) {
  for (std::size_t i = 0; i < n; ++i, src += 3, dst += 3) {
    const float y = src[0], c1 = src[1] - 0.5f, c2 = src[2] - 0.5f;
    if (family == YccKind::YCbCr) {
      const float r = y + c1 / 0.713f;
      const float b = y + c2 / 0.564f;
      dst[0] = r;
      // Solves the luma equation for green, so r and b must be computed first. Regrouping the
      // terms would change the rounding and break bit identity with the vector kernel.
      dst[1] = ((y - 0.299f * r) - 0.114f * b) / 0.587f;
      dst[2] = b;
    } else {
      dst[0] = y + 1.14f * c2;
      dst[1] = (y - 0.395f * c1) - 0.581f * c2;
      dst[2] = y + 2.032f * c1;
    }
  }
}

}  // namespace kernels
}  // namespace mivra::imgproc::color::yuv

namespace mivra::imgproc::color::yuv {

std::expected<void, image::ImageError> ycc_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                         image::Image<std::uint8_t, 3>& dst, YccKind family) {
  return convert_pixels(src, dst, kYccBlockU8, [family](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
    kernels::ycc_from_rgb_u8(s, d, n, family);
  });
}

std::expected<void, image::ImageError> ycc_from_rgb_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst, YccKind family) {
  // Float strips align to 8 pixels, not the 16 of the 8-bit kernels.
  return convert_pixels(src, dst, kYccBlockF32,
                        [family](const float* s, float* d, std::size_t n) { kernels::ycc_from_rgb_f32(s, d, n, family); });
}

std::expected<void, image::ImageError> rgb_from_ycc_impl(const image::Image<std::uint8_t, 3>& src,
                                                         image::Image<std::uint8_t, 3>& dst, YccKind family) {
  return convert_pixels(src, dst, kYccBlockU8, [family](const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
    kernels::rgb_from_ycc_u8(s, d, n, family);
  });
}

std::expected<void, image::ImageError> rgb_from_ycc_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst, YccKind family) {
  return convert_pixels(src, dst, kYccBlockF32,
                        [family](const float* s, float* d, std::size_t n) { kernels::rgb_from_ycc_f32(s, d, n, family); });
}

}  // namespace mivra::imgproc::color::yuv
