/*
 * Converts single pixels between sRGB and L*u*v* in scalar steps and offers them as run and image
 * conversions. Lightness depends on Y alone, while u and v measure the distance of the
 * chromaticity from a fixed white, scaled by lightness. The f32 kernels combine the vector code
 * with these pixel functions for leftover pixels; the scalar kernels use the pixel functions
 * throughout.
 */
#include "mivra/imgproc/color/luv.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "mivra/imgproc/color/cie_internal.hpp"
#include "mivra/imgproc/color/matrix.hpp"
#include "mivra/imgproc/color/srgb.hpp"

namespace mivra::imgproc::color::cie {
namespace {

constexpr float bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// The two lightness pieces meet here: 0.008856 * 903.3 is about 8, the value at which the inverse
// switches.
constexpr float kEpsilon = bits(0x3C1118C2);  // 0.008856
constexpr float kKappa = bits(0x4461D333);    // 903.3
constexpr float kUn = bits(0x3E4AB0A2);       // 0.19793943
constexpr float kVn = bits(0x3EEFC674);       // 0.46831095

}  // namespace

std::array<float, 3> luv_from_rgb_pixel(float r, float g, float b) {
  using matrix::matrix_row;
  using matrix::XYZ_FROM_RGB;
  const float lr = srgb_expand(r), lg = srgb_expand(g), lb = srgb_expand(b);
  const float x = matrix_row(XYZ_FROM_RGB, 0, lr, lg, lb);
  const float y = matrix_row(XYZ_FROM_RGB, 1, lr, lg, lb);
  const float z = matrix_row(XYZ_FROM_RGB, 2, lr, lg, lb);
  const float l = y > kEpsilon ? ::cbrtf(y) * 116.0f + -16.0f : y * kKappa;
  const float den = (x + 15.0f * y) + 3.0f * z;
  float up = 0.0f, vp = 0.0f;
  // Black has X = Y = Z = 0; without this test 0 / 0 would put NaN into u and v.
  if (den != 0.0f) {
    up = (4.0f * x) / den;
    vp = (9.0f * y) / den;
  }
  const float l13 = l * 13.0f;
  // For white, u' = 3.801824 / 19.216718 = 0.197839, about 0.0001 below kUn, and times 1300 that
  // gives u = -0.130.
  return {l, (up - kUn) * l13, (vp - kVn) * l13};
}

std::array<float, 3> rgb_from_luv_pixel(float l, float u, float v) {
  using matrix::matrix_row;
  using matrix::RGB_FROM_XYZ;
  // Guards the division by l below. A NaN l is not caught here: it runs on as NaN through y, x and
  // z, and the tests expect black for it.
  if (l <= 0.0f) return {0.0f, 0.0f, 0.0f};
  float y;
  if (l > 8.0f) {
    const float t = (l + 16.0f) / 116.0f;
    y = t * (t * t);
  } else {
    // Linear piece: l = 5 gives y = 5 / 903.3 = 0.005535.
    y = l / kKappa;
  }
  const float q = 1.0f / (l * 13.0f);
  const float up = u * q + kUn;
  const float vp = v * q + kVn;
  // Solves the u' and v' definitions for X and Z at known Y. With l = 100 and u = v = 0, x is
  // 0.9510 and z is 1.0890, slightly off the D65 white of the matrices.
  const float x = (up * (y * 9.0f)) / (vp * 4.0f);
  const float z = (((12.0f - up * 3.0f) - vp * 20.0f) * y) / (vp * 4.0f);
  return {srgb_compress(matrix_row(RGB_FROM_XYZ, 0, x, y, z)), srgb_compress(matrix_row(RGB_FROM_XYZ, 1, x, y, z)),
          srgb_compress(matrix_row(RGB_FROM_XYZ, 2, x, y, z))};
}

namespace kernels {

void luv_from_rgb_f32(const float* src, float* dst, std::size_t n) {
  detail::run_f32_3(src, dst, n, detail::luv_from_rgb_vector, detail::pixel_of<luv_from_rgb_pixel>);
}
void rgb_from_luv_f32(const float* src, float* dst, std::size_t n) {
  detail::run_f32_3(src, dst, n, detail::rgb_from_luv_vector, detail::pixel_of<rgb_from_luv_pixel>);
}
void luv_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n) {
  detail::run_scalar_3(src, dst, n, detail::pixel_of<luv_from_rgb_pixel>);
}
void rgb_from_luv_f32_scalar(const float* src, float* dst, std::size_t n) {
  detail::run_scalar_3(src, dst, n, detail::pixel_of<rgb_from_luv_pixel>);
}

}  // namespace kernels

std::expected<void, image::ImageError> luv_from_rgb_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  // The size check happens inside this call, before any pixel is written.
  return detail::convert_f32_3(src, dst, kernels::luv_from_rgb_f32);
}

std::expected<void, image::ImageError> rgb_from_luv_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return detail::convert_f32_3(src, dst, kernels::rgb_from_luv_f32);
}

}  // namespace mivra::imgproc::color::cie
