// Row kernels of the bilateral filter, private to mivra/imgproc/filter.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mivra/imgproc/filter/bilateral.hpp"

namespace mivra::imgproc::filter::detail {

// Reflect-101 of i into [0, n): -i below, 2n - 2 - i above, repeated.
inline std::ptrdiff_t reflect101(std::ptrdiff_t i, std::ptrdiff_t n) {
  if (n <= 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
  return i;
}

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

// Vector form over the interior columns [x0, x1) of row y (every x + dx of
// the disc inside the row, x1 - x0 a multiple of 16), visiting order only.
// Returns false when this target has no vector form (no fused multiply-add);
// the caller then computes those columns with bilateral_pixel.
bool bilateral_interior_vector(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                               std::size_t y, std::size_t x0, std::size_t x1, const BilateralTables& t);

}  // namespace mivra::imgproc::filter::detail

namespace mivra::imgproc::filter::detail {

// Rows [y0, y1) of the filter, with or without the vector form.
void bilateral_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                    const BilateralTables& t, std::size_t y0, std::size_t y1, bool vector);

}  // namespace mivra::imgproc::filter::detail
