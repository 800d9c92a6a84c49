// RGB <-> CIE XYZ (D65 white) on interleaved float images, by the fixed
// matrices XYZ_FROM_RGB and RGB_FROM_XYZ. The values are used as stored: no
// transfer function is applied and nothing is clamped.
#pragma once

#include <cstddef>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::cie {

namespace kernels {

// Convert n interleaved pixels (3n floats in, 3n out). Each output is
// (k0*a + k1*b) + k2*c with the matrix row k; the vector blocks use fused
// multiply-adds (within 1e-6 of that on the nominal range) and the last
// n mod 4 pixels follow the formula exactly. Runs through the strip dispatcher.
void xyz_from_rgb_f32(const float* src, float* dst, std::size_t n);
void rgb_from_xyz_f32(const float* src, float* dst, std::size_t n);

// The per-pixel formula for every pixel, on the calling thread.
void xyz_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n);
void rgb_from_xyz_f32_scalar(const float* src, float* dst, std::size_t n);

}  // namespace kernels

// Fails with InvalidImageSize (src w, src h, dst w, dst h) when the sizes
// differ; nothing is written then.
[[nodiscard]] std::expected<void, image::ImageError> xyz_from_rgb_impl(const image::Image<float, 3>& src,
                                                                      image::Image<float, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_xyz_impl(const image::Image<float, 3>& src,
                                                                      image::Image<float, 3>& dst);

}  // namespace mivra::imgproc::color::cie
