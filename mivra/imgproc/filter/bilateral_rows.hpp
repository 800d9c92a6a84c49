// Row kernels of the bilateral filter, private to mivra/imgproc/filter.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mivra/imgproc/filter/bilateral.hpp"
#include "mivra/imgproc/padding/reflect101.hpp"

namespace mivra::imgproc::filter::detail {

using padding::reflect101;

// The mean num / sum rounded half to even, at most 255, NaN giving 0.
inline std::uint8_t bilateral_byte(float num, float sum) {
  const float q = std::nearbyint(num / sum);
  if (!(q >= 0.0f)) return 0;
  return q >= 255.0f ? 255 : static_cast<std::uint8_t>(q);
}

// One output pixel, offsets visited through `order` (n indices).
inline std::uint8_t bilateral_pixel(const std::uint8_t* src, std::size_t w, std::size_t h, std::size_t y,
                                    std::size_t x, const BilateralTables& t, const std::uint32_t* order) {
  const auto sw = static_cast<std::ptrdiff_t>(w), sh = static_cast<std::ptrdiff_t>(h);
  const int c = src[y * w + x];
  float sum = 0.0f, num = 0.0f;
  for (std::size_t i = 0; i < t.offsets.size(); ++i) {
    const std::uint32_t k = order[i];
    const auto [dy, dx] = t.offsets[k];
    const std::ptrdiff_t yy = reflect101(static_cast<std::ptrdiff_t>(y) + dy, sh);
    const std::ptrdiff_t xx = reflect101(static_cast<std::ptrdiff_t>(x) + dx, sw);
    const int v = src[yy * sw + xx];
    const float wgt = t.space[k] * t.colour[static_cast<std::size_t>(std::abs(v - c))];
    sum = sum + wgt;
    num = std::fma(static_cast<float>(v), wgt, num);
  }
  return bilateral_byte(num, sum);
}

// One output pixel at column x from prepared neighbour rows: rows[i][x] is
// the neighbour of offset i of the sequence (rows already shifted by dx and
// reflected), space[i] its space weight, c the centre value.
inline std::uint8_t bilateral_pixel_rows(const std::uint8_t* const* rows, const float* space, const float* colour,
                                         std::size_t n, std::size_t x, int c) {
  float sum = 0.0f, num = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = rows[i][x];
    const float wgt = space[i] * colour[std::abs(v - c)];
    sum = sum + wgt;
    num = std::fma(static_cast<float>(v), wgt, num);
  }
  return bilateral_byte(num, sum);
}

// Vector form of bilateral_pixel_rows for the columns [0, end), end a
// multiple of 16. Returns false when this target has no vector form (no
// fused multiply-add); the caller then computes those columns one by one.
bool bilateral_row_vector(const std::uint8_t* const* rows, const float* space, const float* colour, std::size_t n,
                          const std::uint8_t* centre, std::uint8_t* out, std::size_t end);

}  // namespace mivra::imgproc::filter::detail

namespace mivra::imgproc::filter::detail {

// Rows [y0, y1) of the filter, with or without the vector form.
void bilateral_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                    const BilateralTables& t, std::size_t y0, std::size_t y1, bool vector);

}  // namespace mivra::imgproc::filter::detail
