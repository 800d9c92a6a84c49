/*
 * Applies a 3x3 matrix plus offsets to interleaved pixels, by vector blocks with a scalar tail or
 * by the scalar formula alone.
 */
#include "mivra/imgproc/color/matrix.hpp"

#include "mivra/imgproc/color/cie_internal.hpp"

namespace mivra::imgproc::color::matrix {
namespace {

void affine_pixel(const Matrix3Affine& p, const float* s, float* d) {
  // The offset is added first, as in the vector code. s is still read after d[0] is written, so
  // they must not overlap.
  for (std::size_t i = 0; i < 3; ++i) d[i] = ((p[9 + i] + p[3 * i] * s[0]) + p[3 * i + 1] * s[1]) + p[3 * i + 2] * s[2];
}

}  // namespace

void matrix3_affine_f32(const float* src, float* dst, std::size_t n, const Matrix3Affine& params) {
  detail::run_f32_3(
      src, dst, n,
      [&](const float* s, float* d, std::size_t v) { detail::matrix3_affine_vector(s, d, v, params); },
      [&](const float* s, float* d) { affine_pixel(params, s, d); });
}

void matrix3_affine_f32_scalar(const float* src, float* dst, std::size_t n, const Matrix3Affine& params) {
  detail::run_scalar_3(src, dst, n, [&](const float* s, float* d) { affine_pixel(params, s, d); });
}

}  // namespace mivra::imgproc::color::matrix
