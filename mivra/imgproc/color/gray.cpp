/*
 * Converts between gray and RGB in 8-bit and float, with the scalar loops here serving as the
 * reference. The image overloads pass their source, destination, block size and vector kernel to
 * convert_pixels, which returns the size error or success. The 8-bit and float gray kernels call
 * the scalar loops for pixels outside their whole vector steps, so a change to a formula has to be
 * made in both places.
 */
#include "mivra/imgproc/color/gray.hpp"

#include "mivra/imgproc/color/kernel_common.hpp"

namespace mivra::imgproc::color::gray {
namespace kernels {

void gray_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  // The source advances three samples per gray pixel; n counts pixels, and zero is valid because
  // vector kernels may have no tail left.
  for (std::size_t i = 0; i < n; ++i, src += 3) dst[i] = gray_u8(src[0], src[1], src[2]);
}

void gray_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n) {
  // gray_f32 fixes the order of additions, and the vector path repeats it; regrouping either would
  // change the rounding and break exact equality.
  for (std::size_t i = 0; i < n; ++i, src += 3) dst[i] = gray_f32(src[0], src[1], src[2]);
}

void rgb_from_gray_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, dst += 3) dst[0] = dst[1] = dst[2] = src[i];
}

void rgb_from_gray_f32_scalar(const float* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, dst += 3) dst[0] = dst[1] = dst[2] = src[i];
}

}  // namespace kernels

std::expected<void, image::ImageError> gray_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                          image::Image<std::uint8_t, 1>& dst) {
  return convert_pixels(src, dst, kGrayFromRgbBlockU8, kernels::gray_from_rgb_u8_kernel);
}

std::expected<void, image::ImageError> gray_from_rgb_impl(const image::Image<float, 3>& src,
                                                          image::Image<float, 1>& dst) {
  // This is the one conversion that also supplies a streaming variant; both kernels must give
  // identical values, because the choice between them may depend on image size.
  return convert_pixels(src, dst, kGrayFromRgbBlockF32, kernels::gray_from_rgb_f32_kernel,
                        kernels::gray_from_rgb_f32_streamed);
}

std::expected<void, image::ImageError> rgb_from_gray_impl(const image::Image<std::uint8_t, 1>& src,
                                                          image::Image<std::uint8_t, 3>& dst) {
  return convert_pixels(src, dst, kRgbFromGrayBlockU8, kernels::rgb_from_gray_u8_kernel);
}

std::expected<void, image::ImageError> rgb_from_gray_impl(const image::Image<float, 1>& src,
                                                          image::Image<float, 3>& dst) {
  return convert_pixels(src, dst, kRgbFromGrayBlockF32, kernels::rgb_from_gray_f32_kernel);
}

}  // namespace mivra::imgproc::color::gray
