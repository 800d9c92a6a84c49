// Gray from RGB and RGB from gray, for 8-bit and float images.
//
//   u8:  Y = (4899 R + 9617 G + 1868 B + 8192) >> 14   (Q14 weights summing to 2^14)
//   f32: Y = ((0.299 R + 0.587 G) + 0.114 B), each step rounded to float
//   RGB from gray copies Y to all three channels.
//
// Channel values are taken as stored: nothing is scaled or clamped. Every
// operation returns InvalidImageSize when source and destination sizes differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::gray {

// Kernel blocks (pixels): the strip alignment of the dispatcher.
inline constexpr std::size_t kGrayFromRgbBlockU8 = 32;
inline constexpr std::size_t kGrayFromRgbBlockF32 = 8;
inline constexpr std::size_t kRgbFromGrayBlockU8 = 16;
inline constexpr std::size_t kRgbFromGrayBlockF32 = 4;

inline constexpr float kWeightR = 0.299f;  // 0x3E991687
inline constexpr float kWeightG = 0.587f;  // 0x3F1645A2
inline constexpr float kWeightB = 0.114f;  // 0x3DE978D5

namespace kernels {

// Per-pixel definitions.
inline std::uint8_t gray_u8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((4899u * r + 9617u * g + 1868u * b + 8192u) >> 14);
}
inline float gray_f32(float r, float g, float b) { return (kWeightR * r + kWeightG * g) + kWeightB * b; }

// Scalar kernels over n consecutive interleaved pixels: the reference results.
void gray_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void gray_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n);
void rgb_from_gray_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void rgb_from_gray_f32_scalar(const float* src, float* dst, std::size_t n);

// Vector kernels (best SIMD target of this CPU, scalar tail); byte-exact, and
// for float equal to the scalar order of operations.
void gray_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void gray_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n);
// The same values written with streaming stores (simd/stream_store.hpp).
void gray_from_rgb_f32_streamed(const float* src, float* dst, std::size_t n);
void rgb_from_gray_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void rgb_from_gray_f32_kernel(const float* src, float* dst, std::size_t n);

}  // namespace kernels

[[nodiscard]] std::expected<void, image::ImageError> gray_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                                        image::Image<std::uint8_t, 1>& dst);
[[nodiscard]] std::expected<void, image::ImageError> gray_from_rgb_impl(const image::Image<float, 3>& src,
                                                                        image::Image<float, 1>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_gray_impl(const image::Image<std::uint8_t, 1>& src,
                                                                        image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_gray_impl(const image::Image<float, 1>& src,
                                                                        image::Image<float, 3>& dst);

}  // namespace mivra::imgproc::color::gray
