/*
 * Converts between RGB and XYZ by multiplying each pixel with a fixed 3x3 matrix. Each kernel only
 * picks the matrix; run_matrix then pairs the vector routine with matrix_pixel for the leftover
 * pixels, and run_matrix_scalar uses matrix_pixel throughout. The image functions pass the
 * vector-backed kernels to detail::convert_f32_3.
 */
#include "mivra/imgproc/color/xyz.hpp"

#include "mivra/imgproc/color/cie_internal.hpp"
#include "mivra/imgproc/color/matrix.hpp"

namespace mivra::imgproc::color::cie {
namespace {

using matrix::Matrix3;

// s and d must not overlap: every row reads all three inputs, so writing d[0] over s[0] would
// spoil rows 1 and 2.
void matrix_pixel(const Matrix3& m, const float* s, float* d) {
  for (std::size_t i = 0; i < 3; ++i) d[i] = matrix::matrix_row(m, i, s[0], s[1], s[2]);
}

void run_matrix(const Matrix3& m, const float* src, float* dst, std::size_t n) {
  // The lambdas hold m by reference, so it must outlive the run; the kernels below pass
  // namespace-scope constants.
  detail::run_f32_3(
      src, dst, n, [&](const float* s, float* d, std::size_t v) { detail::matrix3_vector(s, d, v, m); },
      [&](const float* s, float* d) { matrix_pixel(m, s, d); });
}

void run_matrix_scalar(const Matrix3& m, const float* src, float* dst, std::size_t n) {
  detail::run_scalar_3(src, dst, n, [&](const float* s, float* d) { matrix_pixel(m, s, d); });
}

}  // namespace

namespace kernels {

void xyz_from_rgb_f32(const float* src, float* dst, std::size_t n) { run_matrix(matrix::XYZ_FROM_RGB, src, dst, n); }
void rgb_from_xyz_f32(const float* src, float* dst, std::size_t n) { run_matrix(matrix::RGB_FROM_XYZ, src, dst, n); }
void xyz_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n) {
  run_matrix_scalar(matrix::XYZ_FROM_RGB, src, dst, n);
}
void rgb_from_xyz_f32_scalar(const float* src, float* dst, std::size_t n) {
  run_matrix_scalar(matrix::RGB_FROM_XYZ, src, dst, n);
}

}  // namespace kernels

std::expected<void, image::ImageError> xyz_from_rgb_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return detail::convert_f32_3(src, dst, kernels::xyz_from_rgb_f32);
}

std::expected<void, image::ImageError> rgb_from_xyz_impl(const image::Image<float, 3>& src,
                                                         image::Image<float, 3>& dst) {
  return detail::convert_f32_3(src, dst, kernels::rgb_from_xyz_f32);
}

}  // namespace mivra::imgproc::color::cie
