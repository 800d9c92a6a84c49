/*
 * Halves or doubles interleaved 3-channel byte images by splitting the rows into groups and
 * handing each row to a kernel. Halving needs one kernel call per destination row. Doubling first
 * widens source rows into scratch memory, then blends each neighbouring pair into two destination
 * rows; the outermost rows are written directly.
 */
#include "mivra/imgproc/resize/exact_2x.hpp"

#include <cstring>
#include <memory>

#include "mivra/core/parallel.hpp"

namespace mivra::imgproc::resize {
namespace {

// The operands are promoted to int, so 255 + 255 + 1 does not wrap; halves round up, as in avg(10,
// 13) = 12.
inline std::uint8_t avg(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }

}  // namespace

void box_halve_row_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t dst_w) {
  for (std::size_t x = 0; x < dst_w; ++x) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t i = 6 * x + c;
      out[3 * x + c] = static_cast<std::uint8_t>((top[i] + top[i + 3] + bottom[i] + bottom[i + 3] + 2) >> 2);
    }
  }
}

void bilinear_double_hrow_scalar(const std::uint8_t* src, std::uint8_t* out, std::size_t n) {
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = src[c];
    // Needs n >= 1, since n - 1 is unsigned. With n = 1 both output pixels are copies of the one
    // source pixel.
    out[3 * (2 * n - 1) + c] = src[3 * (n - 1) + c];
  }
  // For s0 = 10 and s1 = 20, m is 15 and the outputs are 13 and 18. The nested rounding is part of
  // the result, so a direct (3 * s0 + s1 + 2) >> 2 would not always match.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint8_t s0 = src[3 * i + c], s1 = src[3 * i + 3 + c];
      const std::uint8_t m = avg(s0, s1);
      out[3 * (2 * i + 1) + c] = avg(s0, m);
      out[3 * (2 * i + 2) + c] = avg(s1, m);
    }
  }
}

void bilinear_double_vrows_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out_a,
                                  std::uint8_t* out_b, std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) {
    const std::uint8_t m = avg(a[j], b[j]);
    out_a[j] = avg(a[j], m);
    out_b[j] = avg(b[j], m);
  }
}

void box_halve_rgb_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst) {
  const std::size_t dst_w = src_w / 2, dst_h = src_h / 2;
  const std::size_t stride = src_w * 3;
  core::for_row_groups(dst_h, 8, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* top = src + 2 * y * stride;
      box_halve_row(top, top + stride, dst + y * dst_w * 3, dst_w);
    }
  });
}

void bilinear_double_rgb_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t src_w, std::size_t src_h) {
  const std::size_t row = 2 * src_w * 3;
  const std::size_t src_stride = src_w * 3;
  bilinear_double_hrow(src, dst, src_w);
  // With src_h = 1 this and the line above fill both destination rows from the same source row,
  // and pairs is 0.
  bilinear_double_hrow(src + (src_h - 1) * src_stride, dst + (2 * src_h - 1) * row, src_w);
  // Item k covers the source row pairs j = 64k .. 64k + 63 (destination rows 2j + 1, 2j + 2).
  const std::size_t pairs = src_h - 1;
  core::for_row_groups(pairs, 64, [&](std::size_t, std::size_t j0, std::size_t j1) {
    // Scratch belongs to one group, and its first row is enlarged again here, so no group depends
    // on another.
    auto scratch = std::make_unique<std::uint8_t[]>(2 * row);
    std::uint8_t* h[2] = {scratch.get(), scratch.get() + row};
    bilinear_double_hrow(src + j0 * src_stride, h[0], src_w);
    for (std::size_t j = j0; j < j1; ++j) {
      bilinear_double_hrow(src + (j + 1) * src_stride, h[1], src_w);
      bilinear_double_vrows(h[0], h[1], dst + (2 * j + 1) * row, dst + (2 * j + 2) * row, row);
      // The lower row becomes the upper row of the next pair, so each step enlarges just one new
      // row.
      std::swap(h[0], h[1]);
    }
  });
}

}  // namespace mivra::imgproc::resize
