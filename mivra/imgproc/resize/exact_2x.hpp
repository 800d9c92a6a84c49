// Exact 2x shortcuts of the bilinear resize for 3-channel 8-bit images: the
// 2x2 box halving and the nested-average doubling. (The Gaussian pyramid
// steps pyrdown/pyrup are another operation, in imgproc/pyramid/.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::resize {

// 2x2 box average: destination (x, y), channel c = (sum of the four source
// values of the block + 2) >> 2; the destination is (src_w / 2) x (src_h / 2).
// Equal to the general bilinear resize for an exact 2x reduction. 8 rows per task.
void box_halve_rgb_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst);

// Exact 2x enlargement from nested rounding averages avg(a, b) = (a + b + 1) >> 1:
// each source row is enlarged horizontally (quarter-pixel taps avg(s, avg(s, t))),
// then each pair of enlarged rows gives two destination rows the same way. The
// outer rows and columns repeat the edge. src_w, src_h >= 1; destination
// (2 src_w) x (2 src_h). Interior in groups of 128 destination rows.
void bilinear_double_rgb_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t src_w, std::size_t src_h);

// Row kernels (scalar definitions and vector versions with identical bytes):
// one destination row of the reduction from two source rows of 2 * dst_w pixels;
// the horizontal enlargement of one row of n pixels into 2n pixels; and the two
// destination rows avg(a, m), avg(b, m) with m = avg(a, b) over len bytes.
void box_halve_row_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t dst_w);
void box_halve_row(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t dst_w);
void bilinear_double_hrow_scalar(const std::uint8_t* src, std::uint8_t* out, std::size_t n);
void bilinear_double_hrow(const std::uint8_t* src, std::uint8_t* out, std::size_t n);
void bilinear_double_vrows_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out_a,
                                  std::uint8_t* out_b, std::size_t len);
void bilinear_double_vrows(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out_a, std::uint8_t* out_b,
                           std::size_t len);

}  // namespace mivra::imgproc::resize
