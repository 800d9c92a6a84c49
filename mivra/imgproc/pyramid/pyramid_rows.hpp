// Row kernels of the Gaussian pyramids, private to mivra/imgproc/pyramid.
//
// Every kernel exists as a scalar definition (inline below) and, for the 8-bit
// operations, as a vector path in pyramid_simd.cpp that gives the same bytes.
// The image-level drivers pick one set of kernels through RowKernelsU8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "mivra/core/parallel.hpp"

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"
#include "mivra/imgproc/padding/reflect101.hpp"

namespace mivra::imgproc::pyramid::detail {

// InvalidImageSize(expected w, expected h, dst w, dst h) unless dst has the
// expected size.
template <typename T, std::size_t C>
[[nodiscard]] std::expected<void, image::ImageError> check_size(const image::Image<T, C>& dst,
                                                                image::ImageSize expected) {
  if (dst.width() != expected.width || dst.height() != expected.height) {
    return std::unexpected(
        image::ImageError::invalid_image_size(expected.width, expected.height, dst.width(), dst.height()));
  }
  return {};
}

using padding::reflect101;

// pyrdown, vertical sum of five rows: out[i] = r0 + 4 r1 + 6 r2 + 4 r3 + r4
// (exact, at most 4080).
inline void pyrdown_vsum_scalar(const std::uint8_t* const rows[5], std::uint16_t* out, std::size_t n) {
  const std::uint8_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4];
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint16_t>(r0[i] + r4[i] + 4 * (r1[i] + r3[i]) + 6 * r2[i]);
  }
}

// Pixels of slack after the padded row of vertical sums, which the vector
// path may read but never uses (twice the widest vector of 16-bit lanes).
inline constexpr std::size_t kRowSlackPixels = 64;

// pyrdown, horizontal decimation of a row of vertical sums: `v` points at
// pixel -2 of a row padded by two folded pixels on each side, followed by
// kRowSlackPixels pixels of slack; output pixel x
// is (v[2x] + 4 v[2x+1] + 6 v[2x+2] + 4 v[2x+3] + v[2x+4] + 128) >> 8 in
// padded pixel units, for x in [0, dw).
inline void pyrdown_hrow_scalar(const std::uint16_t* v, std::uint8_t* out, std::size_t dw, std::size_t channels) {
  const std::size_t c2 = 2 * channels;
  for (std::size_t x = 0; x < dw; ++x) {
    const std::uint16_t* p = v + x * c2;
    for (std::size_t c = 0; c < channels; ++c) {
      const unsigned s = p[c] + p[c + 2 * c2] + 4u * (p[c + channels] + p[c + 3 * channels]) + 6u * p[c + c2];
      const unsigned r = (s + 128u) >> 8;
      out[x * channels + c] = static_cast<std::uint8_t>(r > 255u ? 255u : r);
    }
  }
}

// pyrup, horizontal doubling of one row of w pixels into 2w pixels:
// even 2i = (6a[i] + a[i-1] + a[i+1] + 4) >> 3, odd 2i+1 = (a[i] + a[i+1] + 1) >> 1,
// neighbours folded by reflect-101. Writes the outputs of pixels [begin, end).
inline void pyrup_hrow_span(const std::uint8_t* a, std::uint8_t* out, std::size_t w, std::size_t channels,
                            std::size_t begin, std::size_t end) {
  const auto n = static_cast<std::ptrdiff_t>(w);
  for (auto i = static_cast<std::ptrdiff_t>(begin); i < static_cast<std::ptrdiff_t>(end); ++i) {
    const std::uint8_t* l = a + reflect101(i - 1, n) * static_cast<std::ptrdiff_t>(channels);
    const std::uint8_t* m = a + i * static_cast<std::ptrdiff_t>(channels);
    const std::uint8_t* r = a + reflect101(i + 1, n) * static_cast<std::ptrdiff_t>(channels);
    std::uint8_t* e = out + 2 * i * static_cast<std::ptrdiff_t>(channels);
    for (std::size_t c = 0; c < channels; ++c) {
      e[c] = static_cast<std::uint8_t>((6u * m[c] + l[c] + r[c] + 4u) >> 3);
      e[c + channels] = static_cast<std::uint8_t>((m[c] + r[c] + 1u) >> 1);
    }
  }
}
inline void pyrup_hrow_scalar(const std::uint8_t* a, std::uint8_t* out, std::size_t w, std::size_t channels) {
  pyrup_hrow_span(a, out, w, channels, 0, w);
}

// pyrup, vertical doubling: even = (6 cur + prev + next + 4) >> 3,
// odd = (cur + next + 1) >> 1, element by element over n elements.
inline void pyrup_vrows_scalar(const std::uint8_t* prev, const std::uint8_t* cur, const std::uint8_t* next,
                               std::uint8_t* even, std::uint8_t* odd, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    even[i] = static_cast<std::uint8_t>((6u * cur[i] + prev[i] + next[i] + 4u) >> 3);
    odd[i] = static_cast<std::uint8_t>((cur[i] + next[i] + 1u) >> 1);
  }
}

// Vector paths (pyramid_simd.cpp), same contracts as the scalar kernels.
void pyrdown_vsum_vector(const std::uint8_t* const rows[5], std::uint16_t* out, std::size_t n);
void pyrdown_hrow_vector(const std::uint16_t* v, std::uint8_t* out, std::size_t dw, std::size_t channels);
void pyrup_hrow_vector(const std::uint8_t* a, std::uint8_t* out, std::size_t w, std::size_t channels);
void pyrup_vrows_vector(const std::uint8_t* prev, const std::uint8_t* cur, const std::uint8_t* next,
                        std::uint8_t* even, std::uint8_t* odd, std::size_t n);

struct RowKernelsU8 {
  void (*vsum)(const std::uint8_t* const[5], std::uint16_t*, std::size_t);
  void (*hdown)(const std::uint16_t*, std::uint8_t*, std::size_t, std::size_t);
  void (*hup)(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t);
  void (*vup)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*,
              std::size_t);
};

inline constexpr RowKernelsU8 kScalarKernels{pyrdown_vsum_scalar, pyrdown_hrow_scalar, pyrup_hrow_scalar,
                                             pyrup_vrows_scalar};
inline constexpr RowKernelsU8 kVectorKernels{pyrdown_vsum_vector, pyrdown_hrow_vector, pyrup_hrow_vector,
                                             pyrup_vrows_vector};

// The pyrup split shared by both element types: one item per source row y,
// writing output rows 2y and 2y + 1 from the horizontally doubled rows
// fold(y - 1), y and fold(y + 1). hrow(src_row, doubled_row) doubles a row;
// vrows(prev, cur, next, even_row, odd_row, elements, y) blends. Each task
// keeps its doubled rows in a ring, row r in slot r % 3: the three rows one
// output pair reads never share a slot unless they are the same row.
template <typename T, typename HRow, typename VRows>
void pyrup_split(const T* src, T* dst, std::size_t w, std::size_t h, std::size_t channels, HRow hrow, VRows vrows) {
  if (w == 0 || h == 0) return;
  const std::size_t n = 2 * w * channels;  // elements of a doubled row
  core::parallel_for_items(h, [&](std::size_t y0, std::size_t y1) {
    auto ring = std::make_unique_for_overwrite<T[]>(3 * n);
    std::ptrdiff_t held[3] = {-1, -1, -1};
    const auto sh = static_cast<std::ptrdiff_t>(h);
    auto doubled = [&](std::ptrdiff_t r) -> const T* {
      const std::size_t slot = static_cast<std::size_t>(r) % 3;
      T* row = ring.get() + slot * n;
      if (held[slot] != r) {
        hrow(src + static_cast<std::size_t>(r) * w * channels, row);
        held[slot] = r;
      }
      return row;
    };
    for (std::size_t y = y0; y < y1; ++y) {
      const auto yi = static_cast<std::ptrdiff_t>(y);
      const T* prev = doubled(reflect101(yi - 1, sh));
      const T* cur = doubled(yi);
      const T* next = doubled(reflect101(yi + 1, sh));
      vrows(prev, cur, next, dst + 2 * y * n, dst + (2 * y + 1) * n, n, y);
    }
  });
}

// The 8-bit operations with an explicit kernel set (the public functions use
// kVectorKernels); tests compare the two sets.
template <std::size_t C>
[[nodiscard]] std::expected<void, image::ImageError> pyrdown_u8_with(const image::Image<std::uint8_t, C>& src,
                                                                     image::Image<std::uint8_t, C>& dst,
                                                                     const RowKernelsU8& kernels);
template <std::size_t C>
[[nodiscard]] std::expected<void, image::ImageError> pyrup_u8_with(const image::Image<std::uint8_t, C>& src,
                                                                   image::Image<std::uint8_t, C>& dst,
                                                                   const RowKernelsU8& kernels);

}  // namespace mivra::imgproc::pyramid::detail
