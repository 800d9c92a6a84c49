// RGB to and from two luma/chroma families on interleaved 3-channel images:
// full-range YCbCr (channels Y, Cr, Cb: Cr before Cb) and BT.601-weighted YUV
// (channels Y, U, V). 8-bit images use Q14 fixed point with chroma centred on
// 128; float images use the formulas below in single precision with chroma
// centred on 0.5, never clamped.
//
//   u8 forward  Y = (4899 R + 9617 G + 1868 B + 8192) >> 14
//               Cr = sat((11682 (R - Y) + k) >> 14), Cb = sat((9241 (B - Y) + k) >> 14)
//               U  = sat((8061 (B - Y) + k) >> 14),  V  = sat((14369 (R - Y) + k) >> 14)
//               with k = 128.5 * 2^14
//   u8 inverse  R, G, B = sat(Y + ((weights . (C - 128) + 8192) >> 14))
//   f32         Y = (0.299 R + 0.587 G) + 0.114 B; Cr = (R - Y) 0.713 + 0.5, ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::yuv {

enum class YccKind : std::uint8_t { YCbCr = 0, Yuv = 1 };

// Kernel blocks (pixels): the strip alignment of the dispatcher.
inline constexpr std::size_t kYccBlockU8 = 16;
inline constexpr std::size_t kYccBlockF32 = 8;

// Each converts src into dst of the same width and height, else returns
// InvalidImageSize(src w, src h, dst w, dst h) without writing anything.
[[nodiscard]] std::expected<void, image::ImageError> ycc_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                                       image::Image<std::uint8_t, 3>& dst,
                                                                       YccKind family);
[[nodiscard]] std::expected<void, image::ImageError> ycc_from_rgb_impl(const image::Image<float, 3>& src,
                                                                       image::Image<float, 3>& dst, YccKind family);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_ycc_impl(const image::Image<std::uint8_t, 3>& src,
                                                                       image::Image<std::uint8_t, 3>& dst,
                                                                       YccKind family);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_ycc_impl(const image::Image<float, 3>& src,
                                                                       image::Image<float, 3>& dst, YccKind family);

namespace kernels {

// Q14 weights of the 8-bit forms, per family, as multipliers of (R - Y, B - Y)
// for the two chroma channels and of (C1 - 128, C2 - 128) for R, G and B.
struct YccWeightsU8 {
  int c1[2], c2[2];
  int r[2], g[2], b[2];
};
inline constexpr YccWeightsU8 kWeightsYCbCr = {{11682, 0}, {0, 9241}, {22987, 0}, {-11698, -5636}, {0, 29049}};
inline constexpr YccWeightsU8 kWeightsYuv = {{0, 8061}, {14369, 0}, {0, 18678}, {-6472, -9519}, {33292, 0}};
inline const YccWeightsU8& weights_u8(YccKind family) {
  return family == YccKind::YCbCr ? kWeightsYCbCr : kWeightsYuv;
}

// Per-pixel definitions over n pixels: the reference results.
void ycc_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family);
void rgb_from_ycc_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family);
void ycc_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n, YccKind family);
void rgb_from_ycc_f32_scalar(const float* src, float* dst, std::size_t n, YccKind family);

// Vector kernels with scalar tails: 8-bit byte-exact, float in the scalar
// order of operations (bit-identical).
void ycc_from_rgb_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family);
void rgb_from_ycc_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, YccKind family);
void ycc_from_rgb_f32(const float* src, float* dst, std::size_t n, YccKind family);
void rgb_from_ycc_f32(const float* src, float* dst, std::size_t n, YccKind family);

}  // namespace kernels
}  // namespace mivra::imgproc::color::yuv
