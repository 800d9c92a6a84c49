// Row kernels of Canny. The scalar definitions below are the reference; the
// vector versions (canny_simd.cpp) give the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <vector>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::canny::detail {

// Sobel of one row from the rows above, at and below it (replicated at the
// image's top and bottom by the caller, at its sides here): S = a + 2b + c,
// D = c - a, dx(x) = S(x + 1) - S(x - 1), dy(x) = D(x - 1) + 2 D(x) + D(x + 1),
// columns outside the row reading its end columns. s and d are w-value scratch.
inline void sobel_row_scalar(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t w,
                             std::int16_t* s, std::int16_t* d, std::int16_t* dx, std::int16_t* dy) {
  for (std::size_t x = 0; x < w; ++x) {
    s[x] = static_cast<std::int16_t>(a[x] + 2 * b[x] + c[x]);
    d[x] = static_cast<std::int16_t>(c[x] - a[x]);
  }
  for (std::size_t x = 0; x < w; ++x) {
    const std::size_t l = x == 0 ? 0 : x - 1, r = x + 1 < w ? x + 1 : w - 1;
    dx[x] = static_cast<std::int16_t>(s[r] - s[l]);
    dy[x] = static_cast<std::int16_t>(d[l] + 2 * d[x] + d[r]);
  }
}

// mag[x] = |dx| + |dy| or dx^2 + dy^2.
inline void magnitude_row_scalar(const std::int16_t* dx, const std::int16_t* dy, std::size_t w, bool l2,
                                 std::int32_t* mag) {
  for (std::size_t x = 0; x < w; ++x) {
    const std::int32_t a = dx[x], b = dy[x];
    mag[x] = l2 ? a * a + b * b : std::abs(a) + std::abs(b);
  }
}

// Non-maximum suppression of one row. above, cur and below are magnitude rows
// of w + 2 values (index x + 1 for pixel x, zeros outside the image); cells
// receives w edge-map cells, left at kNotEdge (1) where m <= low, else set to
// kEdge (2, and its index appended to seeds: base + x), kCandidate (0) or
// kNotEdge.
inline void suppress_row_scalar(const std::int16_t* dx, const std::int16_t* dy, const std::int32_t* above,
                                const std::int32_t* cur, const std::int32_t* below, std::size_t w, std::int32_t low,
                                std::int32_t high, std::uint8_t* cells, std::size_t base,
                                std::vector<std::size_t>& seeds) {
  for (std::size_t x = 0; x < w; ++x) {
    const std::int32_t m = cur[x + 1];
    if (m <= low) {
      cells[x] = 1;
      continue;
    }
    const std::int32_t xs = dx[x], ys = dy[x];
    const std::int32_t ax = std::abs(xs), ay = std::abs(ys) << 15;
    const std::int32_t tg22 = ax * 13573;
    bool max;
    if (ay < tg22) {
      max = m > cur[x] && m >= cur[x + 2];
    } else if (ay > tg22 + (ax << 16)) {
      max = m > above[x + 1] && m >= below[x + 1];
    } else if ((xs ^ ys) < 0) {
      max = m > above[x + 2] && m > below[x];
    } else {
      max = m > above[x] && m > below[x + 2];
    }
    if (!max) {
      cells[x] = 1;
    } else if (m > high) {
      cells[x] = 2;
      seeds.push_back(base + x);
    } else {
      cells[x] = 0;
    }
  }
}

// out[x] = 255 where the cell is kEdge, else 0.
inline void output_row_scalar(const std::uint8_t* cells, std::uint8_t* out, std::size_t w) {
  for (std::size_t x = 0; x < w; ++x) out[x] = cells[x] == 2 ? 255 : 0;
}

// Vector paths (canny_simd.cpp), same contracts as the scalar kernels.
void sobel_row_vector(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t w,
                      std::int16_t* s, std::int16_t* d, std::int16_t* dx, std::int16_t* dy);
void magnitude_row_vector(const std::int16_t* dx, const std::int16_t* dy, std::size_t w, bool l2, std::int32_t* mag);
void suppress_row_vector(const std::int16_t* dx, const std::int16_t* dy, const std::int32_t* above,
                         const std::int32_t* cur, const std::int32_t* below, std::size_t w, std::int32_t low,
                         std::int32_t high, std::uint8_t* cells, std::size_t base, std::vector<std::size_t>& seeds);
void output_row_vector(const std::uint8_t* cells, std::uint8_t* out, std::size_t w);

struct RowKernels {
  void (*sobel)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t, std::int16_t*,
                std::int16_t*, std::int16_t*, std::int16_t*);
  void (*magnitude)(const std::int16_t*, const std::int16_t*, std::size_t, bool, std::int32_t*);
  void (*suppress)(const std::int16_t*, const std::int16_t*, const std::int32_t*, const std::int32_t*,
                   const std::int32_t*, std::size_t, std::int32_t, std::int32_t, std::uint8_t*, std::size_t,
                   std::vector<std::size_t>&);
  void (*output)(const std::uint8_t*, std::uint8_t*, std::size_t);
};

inline constexpr RowKernels kScalarKernels{sobel_row_scalar, magnitude_row_scalar, suppress_row_scalar,
                                           output_row_scalar};
inline constexpr RowKernels kVectorKernels{sobel_row_vector, magnitude_row_vector, suppress_row_vector,
                                           output_row_vector};

// canny() with an explicit kernel set (the public function uses
// kVectorKernels); tests compare the two sets.
[[nodiscard]] std::expected<void, image::ImageError> canny_with(const image::Image<std::uint8_t, 1>& src,
                                                                image::Image<std::uint8_t, 1>& dst,
                                                                double low_threshold, double high_threshold,
                                                                bool l2_gradient, const RowKernels& kernels);

}  // namespace mivra::imgproc::canny::detail
