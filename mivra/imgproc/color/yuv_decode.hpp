// Decoding of raw YUV frames into interleaved 8-bit RGB images: the 4:2:0
// layouts NV12, NV21, I420 and YV12 and the packed 4:2:2 layouts YUYV, UYVY and
// YVYU, all BT.601 limited range, in 20-bit fixed point.
//
// Byte layouts for a frame of width W and height H:
//   NV12/NV21  W*H luma bytes, then H/2 rows of W bytes of (U, V) / (V, U) pairs
//   I420/YV12  W*H luma bytes, then the U / V plane and the V / U plane, each
//              H/2 rows of W/2 bytes
//   YUYV/UYVY/YVYU  H rows of 2*W bytes, groups Y0 U Y1 V / U Y0 V Y1 / Y0 V Y1 U
// A 4:2:0 chroma sample covers a 2x2 pixel block, a 4:2:2 group a pixel pair;
// chroma is replicated, never interpolated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "mivra/core/saturate.hpp"
#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::yuv {

enum class Planar420Layout : std::uint8_t { Nv12 = 0, Nv21 = 1, I420 = 2, Yv12 = 3 };
enum class Packed422Layout : std::uint8_t { Yuyv = 0, Uyvy = 1, Yvyu = 2 };

// Each decodes the whole buffer `src` into `dst`, whose width and height define
// the frame. Fails with InvalidImageSize(src length, W, H, expected length)
// when the length differs from the layout's, or when W (4:2:2) or W or H
// (4:2:0) is odd; nothing is written then.
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_nv12(std::span<const std::uint8_t> src,
                                                                   image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_nv21(std::span<const std::uint8_t> src,
                                                                   image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_i420(std::span<const std::uint8_t> src,
                                                                   image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_yv12(std::span<const std::uint8_t> src,
                                                                   image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_yuyv(std::span<const std::uint8_t> src,
                                                                   image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_uyvy(std::span<const std::uint8_t> src,
                                                                   image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_yvyu(std::span<const std::uint8_t> src,
                                                                   image::Image<std::uint8_t, 3>& dst);

// Expected buffer lengths, or nullopt when the product overflows. Callers that
// allocate the destination from user sizes check these first.
[[nodiscard]] std::optional<std::size_t> planar420_len(std::size_t width, std::size_t height);
[[nodiscard]] std::optional<std::size_t> packed422_len(std::size_t width, std::size_t height);

namespace kernels {

// One pixel: luma floored at 16, BT.601 limited-range weights 1.164, 1.596,
// 0.813, 0.391 and 2.018 truncated to 20-bit fixed point, rounded shift.
inline void decode_px(int y, int u, int v, std::uint8_t* out) {
  const int t = 1220542 * ((y > 16 ? y : 16) - 16) + 524288;
  const int du = u - 128;
  const int dv = v - 128;
  out[0] = core::clamp_u8((t + 1673527 * dv) >> 20);
  out[1] = core::clamp_u8((t - 852492 * dv - 409993 * du) >> 20);
  out[2] = core::clamp_u8((t + 2116026 * du) >> 20);
}

// Whole 4:2:0 frame: `luma` W*H bytes, `plane1`/`plane2` as the layout splits
// them (NV12/NV21: plane1 is the interleaved chroma, plane2 unused; I420: U
// then V; YV12: V then U). `dst` holds 3*W*H bytes. W and H are even and the
// planes long enough (the caller checked).
void rgb_from_planar420(const std::uint8_t* luma, const std::uint8_t* plane1, const std::uint8_t* plane2,
                        std::uint8_t* dst, std::size_t width, std::size_t height, Planar420Layout layout);

// Whole 4:2:2 frame of H rows of 2*W bytes into 3*W*H bytes; W even.
void rgb_from_packed422(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height,
                        Packed422Layout layout);

// Chroma of one 4:2:0 row pair: the (U, V) of chroma column k are u[k*step]
// and v[k*step] (step 2 for the interleaved layouts, 1 for the planar ones).
struct ChromaRow {
  const std::uint8_t* u;
  const std::uint8_t* v;
  std::size_t step;
};

// Rows 2i and 2i+1 of a 4:2:0 frame (luma rows y0, y1) into d0, d1. The plain
// version is the per-block definition; the other runs the vector steps first.
void rgb_from_planar420_pair(const std::uint8_t* y0, const std::uint8_t* y1, ChromaRow c, std::uint8_t* d0,
                             std::uint8_t* d1, std::size_t width);
void rgb_from_planar420_pair_scalar(const std::uint8_t* y0, const std::uint8_t* y1, ChromaRow c, std::uint8_t* d0,
                                    std::uint8_t* d1, std::size_t begin, std::size_t width);

// One 4:2:2 row of 2*W bytes into 3*W bytes, vector steps first / per group.
void rgb_from_packed422_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, Packed422Layout layout);
void rgb_from_packed422_row_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t begin,
                                   std::size_t width, Packed422Layout layout);

}  // namespace kernels
}  // namespace mivra::imgproc::color::yuv
