/*
 * Converts single pixels between sRGB and L*a*b* in plain scalar steps and wraps those steps as
 * run and image conversions. The two pixel functions fix the exact result. The f32 kernels pass
 * one of them, together with its vector counterpart, to the shared runner, while the scalar
 * kernels pass the pixel function alone. The image functions hand the f32 kernel to a shared
 * wrapper and return its result.
 */
#include "mivra/imgproc/color/lab.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "mivra/imgproc/color/cie_internal.hpp"
#include "mivra/imgproc/color/matrix.hpp"
#include "mivra/imgproc/color/srgb.hpp"

namespace mivra::imgproc::color::cie {
namespace {

constexpr float bits(std::uint32_t b) { return std::bit_cast<float>(b); }

using matrix::kInvWhiteX;
using matrix::kInvWhiteZ;
using matrix::kWhiteX;
using matrix::kWhiteZ;
// These bit patterns also appear in the vector code; change both together, or the two paths pick
// different branches near the threshold.
constexpr float kEpsilon = bits(0x3C1118C2);        // 0.008856
constexpr float kSlope = bits(0x40F92F68);          // 841/108
constexpr float kOffset = bits(0x3E0D3DCB);         // 16/116
constexpr float kInvThreshold = bits(0x3E53DCB0);   // 6/29, one unit below nearest
constexpr float kInvSlope = bits(0x3E038027);       // 108/841

// The linear piece avoids the steep cube root near zero: t = 0.001 gives 0.001 * 7.787 + 0.1379 =
// 0.1457. A NaN fails the comparison and stays NaN through the linear piece.
float lab_f(float t) { return t > kEpsilon ? ::cbrtf(t) : t * kSlope + kOffset; }
float lab_f_inv(float f) { return f > kInvThreshold ? f * (f * f) : (f - kOffset) * kInvSlope; }

}  // namespace

std::array<float, 3> lab_from_rgb_pixel(float r, float g, float b) {
  using matrix::matrix_row;
  using matrix::XYZ_FROM_RGB;
  const float lr = srgb_expand(r), lg = srgb_expand(g), lb = srgb_expand(b);
  const float x = matrix_row(XYZ_FROM_RGB, 0, lr, lg, lb) * kInvWhiteX;
  // Y needs no scaling because the white point has Y = 1.
  const float y = matrix_row(XYZ_FROM_RGB, 1, lr, lg, lb);
  const float z = matrix_row(XYZ_FROM_RGB, 2, lr, lg, lb) * kInvWhiteZ;
  const float fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
  // Greys have nearly equal fx, fy and fz, so a and b vanish; white has fy = 1 and L = 116 - 16 =
  // 100.
  return {fy * 116.0f + -16.0f, (fx - fy) * 500.0f, (fy - fz) * 200.0f};
}

std::array<float, 3> rgb_from_lab_pixel(float l, float a, float b) {
  using matrix::matrix_row;
  using matrix::RGB_FROM_XYZ;
  // fy comes first because a and b are stored as offsets from it.
  const float fy = (l + 16.0f) / 116.0f;
  const float fx = fy + a / 500.0f;
  const float fz = fy - b / 200.0f;
  const float x = lab_f_inv(fx) * kWhiteX;
  const float y = lab_f_inv(fy);
  const float z = lab_f_inv(fz) * kWhiteZ;
  return {srgb_compress(matrix_row(RGB_FROM_XYZ, 0, x, y, z)), srgb_compress(matrix_row(RGB_FROM_XYZ, 1, x, y, z)),
          srgb_compress(matrix_row(RGB_FROM_XYZ, 2, x, y, z))};
}

namespace kernels {

void lab_from_rgb_f32(const float* src, float* dst, std::size_t n) {
  // The pixel function finishes the pixels that do not fill a vector block.
  detail::run_f32_3(src, dst, n, detail::lab_from_rgb_vector, detail::pixel_of<lab_from_rgb_pixel>);
}
void rgb_from_lab_f32(const float* src, float* dst, std::size_t n) {
  detail::run_f32_3(src, dst, n, detail::rgb_from_lab_vector, detail::pixel_of<rgb_from_lab_pixel>);
}
void lab_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n) {
  detail::run_scalar_3(src, dst, n, detail::pixel_of<lab_from_rgb_pixel>);
}
void rgb_from_lab_f32_scalar(const float* src, float* dst, std::size_t n) {
  detail::run_scalar_3(src, dst, n, detail::pixel_of<rgb_from_lab_pixel>);
}

}  // namespace kernels

std::expected<void, image::ImageError> lab_from_rgb_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return detail::convert_f32_3(src, dst, kernels::lab_from_rgb_f32);
}

std::expected<void, image::ImageError> rgb_from_lab_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return detail::convert_f32_3(src, dst, kernels::rgb_from_lab_f32);
}

}  // namespace mivra::imgproc::color::cie
