// Encoding of interleaved 8-bit RGB images into the raw YUV layouts NV12
// (4:2:0, luma plane then interleaved U, V pairs) and YUYV (packed 4:2:2),
// BT.601 limited range with 8-bit fixed-point weights. The layouts are those
// that yuv_decode.hpp reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::yuv {

// Each writes every byte of `dst`. Fails with InvalidImageSize(dst length, W,
// H, expected length) when the length differs from W*H*3/2 (NV12) or 2*W*H
// (YUYV), or when W (both) or H (NV12) is odd; nothing is written then.
[[nodiscard]] std::expected<void, image::ImageError> nv12_from_rgb(const image::Image<std::uint8_t, 3>& src,
                                                                   std::span<std::uint8_t> dst);
[[nodiscard]] std::expected<void, image::ImageError> yuyv_from_rgb(const image::Image<std::uint8_t, 3>& src,
                                                                   std::span<std::uint8_t> dst);

namespace kernels {

// Luma of one pixel, 16..235.
constexpr std::uint8_t encode_y(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
// U and V of averaged R, G, B, each 16..240.
constexpr std::uint8_t encode_u(int r, int g, int b) {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
constexpr std::uint8_t encode_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Whole frames: `src` holds 3*W*H bytes, `dst` the layout's length; W (and H
// for NV12) even.
void nv12_from_rgb(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height);
void yuyv_from_rgb(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height);

// Luma of n pixels of one RGB row.
void encode_y_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// The W bytes of NV12 chroma (W/2 pairs U, V) of two RGB rows of W pixels,
// from the rounded 2x2 averages.
void nv12_chroma_row(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst, std::size_t width);
// One RGB row of W pixels into 2*W YUYV bytes, chroma from the pair averages.
void yuyv_from_rgb_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t width);

// Per-pixel definitions of the three row functions over pixels [begin, end);
// they finish the vector steps and are the reference in tests.
void encode_y_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t begin, std::size_t n);
void nv12_chroma_row_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst, std::size_t begin,
                            std::size_t width);
void yuyv_from_rgb_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t begin, std::size_t width);

}  // namespace kernels
}  // namespace mivra::imgproc::color::yuv
