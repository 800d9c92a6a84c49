// Bilinear resize of interleaved 8-bit images in Q14 x Q14 fixed point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mivra/imgproc/resize/tables.hpp"

namespace mivra::imgproc::resize {

// Every destination value is
//   (wy0 * (wx0 * p00 + wx1 * p01) + wy1 * (wx0 * p10 + wx1 * p11) + 2^27) >> 28,
// exact in 64-bit arithmetic, with the weights of bilinear_axis_lut on both
// axes: one rounding, no clamping needed. C = 1, 3 or 4; all sizes non-zero,
// buffers of exactly width * height * C bytes. 16 destination rows per task.
template <std::size_t C>
void resize_bilinear_u8_nch(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                            std::size_t dst_w, std::size_t dst_h);

// Column table of one bilinear resize, built once per call.
struct BilinearColumns {
  std::size_t src_w = 0;
  std::size_t dst_w = 0;
  std::size_t channels = 0;
  std::vector<std::size_t> offset0;  // byte offset of the left pixel
  std::vector<std::size_t> offset1;  // byte offset of the right pixel (the left one for a 1-pixel source)
  std::vector<std::int16_t> weight_here;
  std::vector<std::int16_t> weight_next;
  // Columns [0, vec_end) may load 16 bytes at offset0 without leaving the row.
  std::size_t vec_end = 0;
};

BilinearColumns make_bilinear_columns(std::size_t src_w, std::size_t dst_w, std::size_t channels);

// One destination row from the upper and lower source rows and the row weight
// wy1 (wy0 = 16384 - wy1): the scalar definition and the vector version.
void bilinear_row_scalar(const BilinearColumns& cols, const std::uint8_t* upper, const std::uint8_t* lower,
                         std::int32_t wy1, std::uint8_t* out);
void bilinear_row(const BilinearColumns& cols, const std::uint8_t* upper, const std::uint8_t* lower, std::int32_t wy1,
                  std::uint8_t* out);

}  // namespace mivra::imgproc::resize
