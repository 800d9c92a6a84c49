// sRGB <-> CIE L*u*v* (D65 white) on interleaved float images, the whole chain
// per pixel in one pass: sRGB gamma expansion, XYZ_FROM_RGB, CIE lightness and
// chromaticity; and the reverse chain. The white chromaticity is the fixed
// pair u'n = 0.19793943, v'n = 0.46831095, so RGB white gives u = -0.130,
// v = 0.041 rather than 0. Nothing is clamped on output.
#pragma once

#include <array>
#include <cstddef>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::cie {

// The per-pixel definitions: every step rounded to single precision, none
// fused, cbrtf and powf from the C library. Black maps to (0, -0, -0); an
// inverse with L <= 0 gives black.
std::array<float, 3> luv_from_rgb_pixel(float r, float g, float b);
std::array<float, 3> rgb_from_luv_pixel(float l, float u, float v);

namespace kernels {

// Convert n interleaved pixels (3n floats in, 3n out). Vector blocks replace
// powf and cbrtf by approximations: for RGB in 0..1, L within 0.015 and u, v within 0.06 of the
// definition; the inverse within 2e-4 per channel. The last n mod 4 pixels
// follow the definition exactly. Runs through the strip dispatcher.
void luv_from_rgb_f32(const float* src, float* dst, std::size_t n);
void rgb_from_luv_f32(const float* src, float* dst, std::size_t n);

// The per-pixel definition for every pixel, on the calling thread.
void luv_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n);
void rgb_from_luv_f32_scalar(const float* src, float* dst, std::size_t n);

}  // namespace kernels

// Fail with InvalidImageSize (src w, src h, dst w, dst h) when the sizes
// differ; nothing is written then.
[[nodiscard]] std::expected<void, image::ImageError> luv_from_rgb_impl(const image::Image<float, 3>& src,
                                                                      image::Image<float, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_luv_impl(const image::Image<float, 3>& src,
                                                                      image::Image<float, 3>& dst);

}  // namespace mivra::imgproc::color::cie
