// Row operations of the fused single-precision bilinear resize: the scalar
// definitions and their vector versions (identical values: the same
// subtract, multiply and add steps, each rounded to f32, in the same order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mivra::imgproc::resize {

// Column table of one fused bilinear resize of a 3-channel row, built once per call.
struct FusedColumns {
  std::size_t dst_w = 0;
  std::vector<std::size_t> offset0;  // byte offset of the left pixel
  std::vector<std::size_t> offset1;  // byte offset of the right pixel (the left one at the clamp)
  std::vector<float> frac;           // weight of the right pixel
  // Columns [0, vec_end) may load 4 bytes at either offset without leaving the row.
  std::size_t vec_end = 0;
};

// Column taps for src_w -> dst_w (src_w >= 1).
FusedColumns make_fused_columns(std::size_t src_w, std::size_t dst_w);

// One source row blended horizontally into three planar rows h, h + dst_w and
// h + 2 * dst_w: p0 + f * (p1 - p0) per channel (the scalar version from
// column x_begin on).
void fused_horizontal_row_scalar(const FusedColumns& cols, const std::uint8_t* row, float* h,
                                 std::size_t x_begin = 0);
void fused_horizontal_row(const FusedColumns& cols, const std::uint8_t* row, float* h);

// out[x] = bias + scale * (top[x] + fy * (bottom[x] - top[x])) for x < n.
void fused_vertical_row_scalar(const float* top, const float* bottom, float fy, float bias, float scale, float* out,
                               std::size_t n);
void fused_vertical_row(const float* top, const float* bottom, float fy, float bias, float scale, float* out,
                        std::size_t n);

// One destination row of the exact 2x box from source rows `top` and
// `bottom` (2 * dst_w pixels each): out[c][x] = bias[c] + k[c] * S, S the sum
// of the 2x2 block of channel c, from column x_begin on (scalar) or all of
// them (vector, the same values).
void fused_box_row_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t dst_w, const float* bias,
                          const float* k, float* const* out, std::size_t x_begin = 0);
void fused_box_row(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t dst_w, const float* bias,
                   const float* k, float* const* out);

}  // namespace mivra::imgproc::resize
