// One-channel bilinear resize: the Q14 x Q14 formula of resize_bilinear_u8_nch
// with the columns of a destination row fetched by vector gathers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::resize {

// dst (dst_w x dst_h) from src (src_w x src_h), both one-channel, all sizes
// non-zero and src_w below kGrayMaxWidth (32-bit column offsets); the formula
// of resize_bilinear_u8_nch. 16 destination rows per task.
inline constexpr std::size_t kGrayMaxWidth = std::size_t{1} << 30;
void resize_bilinear_gray_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                             std::size_t dst_w, std::size_t dst_h);

// Column table of a one-channel row: 32-bit offsets of the left and right
// source pixels and their weights. Columns [0, vec_end) may read 4 bytes at
// either offset without leaving the row.
struct GrayColumns {
  std::size_t dst_w = 0;
  std::size_t vec_end = 0;
  std::int32_t* offset0 = nullptr;
  std::int32_t* offset1 = nullptr;
  std::int32_t* weight_here = nullptr;
  std::int32_t* weight_next = nullptr;
};

// One destination row (wy1 is the lower row's Q14 weight): the vector version
// and its scalar definition.
void bilinear_gray_row(const GrayColumns& cols, const std::uint8_t* upper, const std::uint8_t* lower,
                       std::int32_t wy1, std::uint8_t* out);
void bilinear_gray_row_scalar(const GrayColumns& cols, std::size_t begin, const std::uint8_t* upper,
                              const std::uint8_t* lower, std::int32_t wy1, std::uint8_t* out);

}  // namespace mivra::imgproc::resize
