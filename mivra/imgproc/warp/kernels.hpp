// Row kernels of the warps: bilinear sampling with 10-bit weights, the clamped
// affine span rule and the checked perspective pixel rule. They see raw bytes,
// sizes and positions only: no images, threads or errors.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "mivra/core/saturate.hpp"

namespace mivra::imgproc::warp {

// Bilinear blend of one channel with 10-bit fractions fx, fy (0..1023):
// (sum of w * p + 2^19) >> 20 with weights summing to 2^20, exact in 32 bits.
inline std::uint8_t bilinear_u8(std::uint32_t p00, std::uint32_t p01, std::uint32_t p10, std::uint32_t p11,
                                std::uint32_t fx, std::uint32_t fy) {
  const std::uint32_t gx = 1024 - fx, gy = 1024 - fy;
  return static_cast<std::uint8_t>((gx * gy * p00 + fx * gy * p01 + gx * fy * p10 + fx * fy * p11 + (1u << 19)) >> 20);
}

// Blends all C channels of cell (x0, y0)-(x1, y1) into `out`.
template <std::size_t C>
inline void bilinear_pixel(const std::uint8_t* src, std::size_t stride, std::size_t x0, std::size_t x1,
                           std::size_t y0, std::size_t y1, std::uint32_t fx, std::uint32_t fy, std::uint8_t* out) {
  const std::uint8_t* r0 = src + y0 * stride;
  const std::uint8_t* r1 = src + y1 * stride;
  for (std::size_t c = 0; c < C; ++c) {
    out[c] = bilinear_u8(r0[x0 * C + c], r0[x1 * C + c], r1[x0 * C + c], r1[x1 * C + c], fx, fy);
  }
}

// Source geometry shared by the row kernels: tightly packed rows of
// `stride` = width * C bytes.
struct SourceView {
  const std::uint8_t* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride = 0;
};

// Fills `count` pixels at `out` by the clamped rule: pixel k samples the 16.16
// position (x0 + k*dx, y0 + k*dy) with indices limited to the source and
// replicated edges; negative positions take fraction 0. Every pixel is 0 when
// the source is empty.
template <std::size_t C>
void affine_span_clamped(const SourceView& src, std::uint8_t* out, std::size_t count, std::int64_t x0,
                         std::int64_t y0, std::int32_t dx, std::int32_t dy);

// Row coefficients of a perspective row: the source position of column x is
// ((i0*x + bx) / w, (i3*x + by) / w) with w = i6*x + bw.
struct PerspectiveRow {
  float bx, by, bw, i0, i3, i6;
};

// Source cell and fractions of one perspective column, or false when the
// position is not finite or falls outside the source.
struct Cell {
  std::int32_t x0, y0;
  std::uint32_t fx, fy;
};
inline bool perspective_cell(const PerspectiveRow& r, float x, std::int32_t w, std::int32_t h, Cell& cell) {
  const float den = r.i6 * x + r.bw;
  const float q = 1.0f / den;
  const float sx = q * (r.i0 * x + r.bx);
  const float sy = q * (r.i3 * x + r.by);
  if (!std::isfinite(sx) || !std::isfinite(sy)) return false;
  const std::int32_t xi = core::saturate_cast<std::int32_t>(std::floor(sx));
  const std::int32_t yi = core::saturate_cast<std::int32_t>(std::floor(sy));
  if (xi < 0 || yi < 0 || xi >= w || yi >= h) return false;
  cell.x0 = xi;
  cell.y0 = yi;
  cell.fx = core::saturate_cast<std::uint32_t>((sx - static_cast<float>(xi)) * 1024.0f);
  cell.fy = core::saturate_cast<std::uint32_t>((sy - static_cast<float>(yi)) * 1024.0f);
  return true;
}

// Fills columns [first, end) of one destination row by the per-pixel
// perspective rule (0 outside the source).
template <std::size_t C>
void perspective_span_checked(const SourceView& src, std::uint8_t* row, std::size_t first, std::size_t end,
                              const PerspectiveRow& r);

}  // namespace mivra::imgproc::warp
