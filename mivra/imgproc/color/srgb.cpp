/*
 * Applies the sRGB transfer curves to each channel of float RGB pixels, in both directions. The
 * image functions hand a kernel to detail::convert_f32_3, and that kernel gives detail::run_f32_3
 * a vector routine together with its per-pixel counterpart. The _scalar kernels use the per-pixel
 * form alone.
 */
#include "mivra/imgproc/color/srgb.hpp"

#include "mivra/imgproc/color/cie_internal.hpp"

namespace mivra::imgproc::color::cie {
namespace {

// F is a template argument, so each curve gets its own instantiation with a direct call instead of
// one through a runtime pointer.
template <float (*F)(float)>
void per_channel(const float* s, float* d) {
  d[0] = F(s[0]);
  d[1] = F(s[1]);
  d[2] = F(s[2]);
}

}  // namespace

namespace kernels {

void linear_rgb_from_rgb_f32(const float* src, float* dst, std::size_t n) {
  // Both callables must compute the same curve, since the last n mod 4 pixels go through
  // per_channel.
  detail::run_f32_3(src, dst, n, detail::linear_rgb_from_rgb_vector, per_channel<srgb_expand>);
}
void rgb_from_linear_rgb_f32(const float* src, float* dst, std::size_t n) {
  detail::run_f32_3(src, dst, n, detail::rgb_from_linear_rgb_vector, per_channel<srgb_compress>);
}
void linear_rgb_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n) {
  detail::run_scalar_3(src, dst, n, per_channel<srgb_expand>);
}
void rgb_from_linear_rgb_f32_scalar(const float* src, float* dst, std::size_t n) {
  detail::run_scalar_3(src, dst, n, per_channel<srgb_compress>);
}

}  // namespace kernels

std::expected<void, image::ImageError> linear_rgb_from_rgb_impl(const image::Image<float, 3>& src,
                                                                image::Image<float, 3>& dst) {
  return detail::convert_f32_3(src, dst, kernels::linear_rgb_from_rgb_f32);
}

std::expected<void, image::ImageError> rgb_from_linear_rgb_impl(const image::Image<float, 3>& src,
                                                                image::Image<float, 3>& dst) {
  return detail::convert_f32_3(src, dst, kernels::rgb_from_linear_rgb_f32);
}

}  // namespace mivra::imgproc::color::cie
