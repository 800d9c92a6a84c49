// Row kernels of the median filter, private to mivra/imgproc/filter.
//
// The fast form sorts the columns of the window once per row: for k = 3 the
// three rows give per position a low, middle and high byte, and the median is
// med3(max of the lows, med3 of the middles, min of the highs) over the three
// neighbouring positions; for k = 5 the five rows give five rank rows and a
// generated min/max network picks the median of the 25 sorted-column values.
// The same templates serve scalar bytes and vectors; the scalar instances
// finish what does not fill a vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::filter::detail {

#include "mivra/imgproc/filter/median_network-inl.h"

inline constexpr auto kMinU8 = [](std::uint8_t a, std::uint8_t b) { return std::min(a, b); };
inline constexpr auto kMaxU8 = [](std::uint8_t a, std::uint8_t b) { return std::max(a, b); };

// Column sort of three rows over positions [begin, end).
inline void column_sort3_span(const std::uint8_t* const rows[3], std::uint8_t* lo, std::uint8_t* mid,
                              std::uint8_t* hi, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) sort3(rows[0][i], rows[1][i], rows[2][i], lo[i], mid[i], hi[i], kMinU8, kMaxU8);
}

// out[i] = median from the column sorts at positions i, i + stride, i + 2 stride.
inline void select9_span(const std::uint8_t* lo, const std::uint8_t* mid, const std::uint8_t* hi, std::uint8_t* out,
                         std::size_t stride, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t l[3] = {lo[i], lo[i + stride], lo[i + 2 * stride]};
    const std::uint8_t m[3] = {mid[i], mid[i + stride], mid[i + 2 * stride]};
    const std::uint8_t h[3] = {hi[i], hi[i + stride], hi[i + 2 * stride]};
    out[i] = median9_of_sorted_columns(l, m, h, kMinU8, kMaxU8);
  }
}

// Column sort of five rows into five rank rows over positions [begin, end).
inline void column_sort5_span(const std::uint8_t* const rows[5], std::uint8_t* const ranks[5], std::size_t begin,
                              std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    std::uint8_t v[5] = {rows[0][i], rows[1][i], rows[2][i], rows[3][i], rows[4][i]};
    sort5(v, kMinU8, kMaxU8);
    for (int r = 0; r < 5; ++r) ranks[r][i] = v[r];
  }
}

// out[i] = median from the rank rows at positions i + j * stride, j = 0..4.
inline void select25_span(const std::uint8_t* const ranks[5], std::uint8_t* out, std::size_t stride,
                          std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    std::uint8_t in[25];
    for (std::size_t c = 0; c < 5; ++c)
      for (std::size_t r = 0; r < 5; ++r) in[c * 5 + r] = ranks[r][i + c * stride];
    out[i] = median25_of_sorted_columns(in, kMinU8, kMaxU8);
  }
}

// Vector paths (median_simd.cpp), same contracts over [0, n).
void column_sort3_vector(const std::uint8_t* const rows[3], std::uint8_t* lo, std::uint8_t* mid, std::uint8_t* hi,
                         std::size_t n);
void select9_vector(const std::uint8_t* lo, const std::uint8_t* mid, const std::uint8_t* hi, std::uint8_t* out,
                    std::size_t stride, std::size_t n);
void column_sort5_vector(const std::uint8_t* const rows[5], std::uint8_t* const ranks[5], std::size_t n);
void select25_vector(const std::uint8_t* const ranks[5], std::uint8_t* out, std::size_t stride, std::size_t n);

struct MedianRowKernels {
  void (*column_sort3)(const std::uint8_t* const[3], std::uint8_t*, std::uint8_t*, std::uint8_t*, std::size_t);
  void (*select9)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t,
                  std::size_t);
  void (*column_sort5)(const std::uint8_t* const[5], std::uint8_t* const[5], std::size_t);
  void (*select25)(const std::uint8_t* const[5], std::uint8_t*, std::size_t, std::size_t);
};

inline constexpr MedianRowKernels kScalarMedianKernels{
    [](const std::uint8_t* const rows[3], std::uint8_t* lo, std::uint8_t* mid, std::uint8_t* hi, std::size_t n) {
      column_sort3_span(rows, lo, mid, hi, 0, n);
    },
    [](const std::uint8_t* lo, const std::uint8_t* mid, const std::uint8_t* hi, std::uint8_t* out,
       std::size_t stride, std::size_t n) { select9_span(lo, mid, hi, out, stride, 0, n); },
    [](const std::uint8_t* const rows[5], std::uint8_t* const ranks[5], std::size_t n) {
      column_sort5_span(rows, ranks, 0, n);
    },
    [](const std::uint8_t* const ranks[5], std::uint8_t* out, std::size_t stride, std::size_t n) {
      select25_span(ranks, out, stride, 0, n);
    }};
inline constexpr MedianRowKernels kVectorMedianKernels{column_sort3_vector, select9_vector, column_sort5_vector,
                                                       select25_vector};

// The generic loop: window filled row by row with clamped positions, median
// by selection; rows [y0, y1) of an image with w * channels bytes per row.
void median_generic_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                         std::size_t channels, std::size_t k, std::size_t y0, std::size_t y1);

// The column-sort form over rows [y0, y1) with the given kernel set.
void median_sorted_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                        std::size_t channels, std::size_t k, std::size_t y0, std::size_t y1,
                        const MedianRowKernels& kernels);

}  // namespace mivra::imgproc::filter::detail
