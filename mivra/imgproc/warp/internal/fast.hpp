// Unclamped inner loops of the warps, for positions known to lie strictly
// inside the source (every neighbour cell exists). The portable loops define
// the result; the vector versions (warp_simd.cpp) give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mivra/imgproc/warp/kernels.hpp"

namespace mivra::imgproc::warp {

// Pixel k samples the 16.16 position (x + k*dx, y + k*dy); every position is
// in [0, (width - 1) * 2^16) x [0, (height - 1) * 2^16).
template <std::size_t C>
inline void affine_span_inside_scalar(const SourceView& src, std::uint8_t* out, std::size_t count, std::int64_t x,
                                      std::int64_t y, std::int32_t dx, std::int32_t dy) {
  const std::size_t stride = src.stride;
  for (std::size_t k = 0; k < count; ++k, x += dx, y += dy) {
    const std::uint32_t fx = static_cast<std::uint32_t>(x >> 6) & 1023u;
    const std::uint32_t fy = static_cast<std::uint32_t>(y >> 6) & 1023u;
    const std::uint8_t* p = src.data + static_cast<std::size_t>(y >> 16) * stride + static_cast<std::size_t>(x >> 16) * C;
    const std::uint32_t gx = 1024 - fx, gy = 1024 - fy;
    const std::uint32_t w00 = gx * gy, w01 = fx * gy, w10 = gx * fy, w11 = fx * fy;
    for (std::size_t c = 0; c < C; ++c) {
      out[k * C + c] = static_cast<std::uint8_t>(
          (w00 * p[c] + w01 * p[C + c] + w10 * p[stride + c] + w11 * p[stride + C + c] + (1u << 19)) >> 20);
    }
  }
}

// Same bytes as affine_span_inside_scalar. Along the way it prefetches the
// source lines of positions (ahead_x, ahead_y) away from every fourth pixel
// (none for (0, 0)): a hint for the rows that sample there later, which the
// result does not depend on. It may also overwrite the `after` pixels that
// follow the span, which the caller writes later.
template <std::size_t C>
void affine_span_inside(const SourceView& src, std::uint8_t* out, std::size_t count, std::int64_t x, std::int64_t y,
                        std::int32_t dx, std::int32_t dy, std::int32_t ahead_x, std::int32_t ahead_y,
                        std::size_t after);

// The prefetch of affine_span_inside for the `lanes` pixels from position
// (x, y): the source line of each fourth pixel's position moved by (ahead_x,
// ahead_y), where that lies among the source's cells.
template <std::size_t C>
inline void prefetch_ahead(const SourceView& src, std::size_t lanes, std::int64_t x, std::int64_t y, std::int32_t dx,
                           std::int32_t dy, std::int32_t ahead_x, std::int32_t ahead_y) {
  constexpr std::size_t kEvery = 4;
  const std::int64_t xend = static_cast<std::int64_t>(src.width - 1) << 16;
  const std::int64_t yend = static_cast<std::int64_t>(src.height - 1) << 16;
  for (std::size_t j = 0; j < lanes; j += kEvery) {
    const std::int64_t xa = x + static_cast<std::int64_t>(j) * dx + ahead_x;
    const std::int64_t ya = y + static_cast<std::int64_t>(j) * dy + ahead_y;
    if (xa >= 0 && ya >= 0 && xa < xend && ya < yend) {
      __builtin_prefetch(src.data + static_cast<std::size_t>(ya >> 16) * src.stride +
                         static_cast<std::size_t>(xa >> 16) * C);
    }
  }
}

// affine_span_inside<3> with byte permutes (AVX-512 VBMI and VNNI; callers
// check simd::cpu_has_vbmi and simd::cpu_has_vnni first): the same bytes for
// all `count` pixels, and returns count; or nothing done and 0 when the steps
// are too large for its source windows. Besides the span it may write up to 16 bytes of the
// `after` pixels that follow it. Positions must fit 32-bit lanes as in the
// vector path.
std::size_t affine_inside3_vbmi(const SourceView& src, std::uint8_t* out, std::size_t count, std::int64_t x,
                                std::int64_t y, std::int32_t dx, std::int32_t dy, std::int32_t ahead_x,
                                std::int32_t ahead_y, std::size_t after);

}  // namespace mivra::imgproc::warp

namespace mivra::imgproc::warp {

// Columns [first, end) of a span-mode perspective row by the per-pixel rule,
// the inner columns on the vector unit.
template <std::size_t C>
void perspective_span_inside(const SourceView& src, std::uint8_t* row, std::size_t first, std::size_t end,
                             const PerspectiveRow& r);

}  // namespace mivra::imgproc::warp
