// sRGB <-> CIE L*a*b* (D65 white) on interleaved float images, the whole chain
// per pixel in one pass: sRGB gamma expansion, XYZ_FROM_RGB, white-point
// normalisation and the CIE cube-root function; and the reverse chain. L lies
// on 0..100 for RGB in 0..1, a and b are signed; nothing is clamped on output.
#pragma once

#include <array>
#include <cstddef>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::cie {

// The per-pixel definitions: every step rounded to single precision, none
// fused, cbrtf and powf from the C library.
std::array<float, 3> lab_from_rgb_pixel(float r, float g, float b);
std::array<float, 3> rgb_from_lab_pixel(float l, float a, float b);

namespace kernels {

// Convert n interleaved pixels (3n floats in, 3n out). Vector blocks replace
// powf and cbrtf by approximations and divisions by reciprocals: for RGB in
// 0..1, L within 0.015 and a, b within 0.035 of the definition; the inverse
// within 2e-4 per channel. The last n mod 4 pixels follow the definition
// exactly. Runs through the strip dispatcher.
void lab_from_rgb_f32(const float* src, float* dst, std::size_t n);
void rgb_from_lab_f32(const float* src, float* dst, std::size_t n);

// The per-pixel definition for every pixel, on the calling thread.
void lab_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n);
void rgb_from_lab_f32_scalar(const float* src, float* dst, std::size_t n);

}  // namespace kernels

// Fail with InvalidImageSize (src w, src h, dst w, dst h) when the sizes
// differ; nothing is written then.
[[nodiscard]] std::expected<void, image::ImageError> lab_from_rgb_impl(const image::Image<float, 3>& src,
                                                                      image::Image<float, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_lab_impl(const image::Image<float, 3>& src,
                                                                      image::Image<float, 3>& dst);

}  // namespace mivra::imgproc::color::cie
