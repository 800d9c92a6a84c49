// Row kernels of the median filter, private to mivra/imgproc/filter.
//
// For k = 3 the three horizontal neighbours of every position are sorted per
// row, and the median is med3(max of the lows, med3 of the middles, min of the
// highs) over the three rows of the window; a row's sorts serve the three
// output rows that read it. For k = 5 the columns of the window are sorted
// once per row into five rank rows and a generated min/max network picks the
// median of the 25 sorted-column values. The same templates serve scalar
// bytes and vectors; the scalar instances finish what does not fill a vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::filter::detail {

#include "mivra/imgproc/filter/median_network-inl.h"

inline constexpr auto kMinU8 = [](std::uint8_t a, std::uint8_t b) { return std::min(a, b); };
inline constexpr auto kMaxU8 = [](std::uint8_t a, std::uint8_t b) { return std::max(a, b); };

// out[p] for p in [begin, end) of a row of n bytes: the median of the 3 x 3
// window on rows[0..2], horizontal neighbours c bytes apart, an edge pixel
// standing in for its missing neighbour.
inline void median3_span(const std::uint8_t* const rows[3], std::uint8_t* out, std::size_t n, std::size_t c,
                         std::size_t begin, std::size_t end) {
  for (std::size_t p = begin; p < end; ++p) {
    const std::size_t left = p >= c ? p - c : p, right = p + c < n ? p + c : p;
    std::uint8_t lo[3], mid[3], hi[3];
    for (std::size_t j = 0; j < 3; ++j) {
      sort3(rows[j][left], rows[j][p], rows[j][right], lo[j], mid[j], hi[j], kMinU8, kMaxU8);
    }
    out[p] = median9_of_sorted_triples(lo, mid, hi, kMinU8, kMaxU8);
  }
}

// Rows [y0, y1) of the k = 3 median of an image of w x h pixels of
// `channels` bytes, rows above and below taking the nearest edge row.
inline void median3_rows_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                                std::size_t channels, std::size_t y0, std::size_t y1) {
  const std::size_t n = w * channels;
  for (std::size_t y = y0; y < y1; ++y) {
    const std::uint8_t* rows[3] = {src + (y == 0 ? 0 : y - 1) * n, src + y * n, src + std::min(y + 1, h - 1) * n};
    median3_span(rows, dst + y * n, n, channels, 0, n);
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

// Vector paths (median_simd.cpp), same contracts (the k = 5 ones over [0, n)).
void median3_rows_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                         std::size_t channels, std::size_t y0, std::size_t y1);
void column_sort5_vector(const std::uint8_t* const rows[5], std::uint8_t* const ranks[5], std::size_t n);
void select25_vector(const std::uint8_t* const ranks[5], std::uint8_t* out, std::size_t stride, std::size_t n);

struct MedianRowKernels {
  void (*rows3)(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
  void (*column_sort5)(const std::uint8_t* const[5], std::uint8_t* const[5], std::size_t);
  void (*select25)(const std::uint8_t* const[5], std::uint8_t*, std::size_t, std::size_t);
};

inline constexpr MedianRowKernels kScalarMedianKernels{
    median3_rows_scalar,
    [](const std::uint8_t* const rows[5], std::uint8_t* const ranks[5], std::size_t n) {
      column_sort5_span(rows, ranks, 0, n);
    },
    [](const std::uint8_t* const ranks[5], std::uint8_t* out, std::size_t stride, std::size_t n) {
      select25_span(ranks, out, stride, 0, n);
    }};
inline constexpr MedianRowKernels kVectorMedianKernels{median3_rows_vector, column_sort5_vector, select25_vector};

// The generic loop: window filled row by row with clamped positions, median
// by selection; rows [y0, y1) of an image with w * channels bytes per row.
void median_generic_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                         std::size_t channels, std::size_t k, std::size_t y0, std::size_t y1);

// The sorted form over rows [y0, y1) with the given kernel set.
void median_sorted_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h,
                        std::size_t channels, std::size_t k, std::size_t y0, std::size_t y1,
                        const MedianRowKernels& kernels);

}  // namespace mivra::imgproc::filter::detail
