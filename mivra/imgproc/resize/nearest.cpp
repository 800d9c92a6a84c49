/*
 * Resizes images by copying whole source pixels, so no values are blended. Both resizers turn the
 * destination columns into a table of source byte offsets, then find the source row for each
 * output row and copy its pixels through that table. The centre rule hands out groups of output
 * rows as tasks; the top-left rule walks the rows in order, because a repeated source row is
 * copied from the output row just above.
 */
#include "mivra/imgproc/resize/nearest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/resize/tables.hpp"

namespace mivra::imgproc::resize {
namespace {

// min(i * src / dst, src - 1) with the product exact.
std::size_t top_left_index(std::size_t i, std::size_t src, std::size_t dst) {
  // Widened before multiplying, since the product of two 64-bit sizes can need up to 128 bits.
  const unsigned __int128 p = static_cast<unsigned __int128>(i) * src;
  // For i < dst the quotient is already at most src - 1, e.g. 7 * 4 / 8 = 3, so the clamp only
  // matters for larger i.
  return static_cast<std::size_t>(std::min<unsigned __int128>(p / dst, src - 1));
}

}  // namespace

template <std::size_t C>
void resize_nearest_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                       std::size_t dst_w, std::size_t dst_h) {
  const double rx = static_cast<double>(src_w) / static_cast<double>(dst_w);
  const double ry = static_cast<double>(src_h) / static_cast<double>(dst_h);
  std::vector<std::size_t> col(dst_w);
  // Offsets are in bytes: 4 to 3 columns with C = 3 picks columns 0, 2, 3 and stores 0, 6, 9.
  for (std::size_t x = 0; x < dst_w; ++x) col[x] = nearest_index(x, rx, src_w) * C;
  core::for_row_groups(dst_h, 16, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* s = src + nearest_index(y, ry, src_h) * src_w * C;
      std::uint8_t* d = dst + y * dst_w * C;
      for (std::size_t x = 0; x < dst_w; ++x) std::memcpy(d + x * C, s + col[x], C);
    }
  });
}

template void resize_nearest_u8<3>(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t,
                                   std::size_t);
template void resize_nearest_u8<4>(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t,
                                   std::size_t);

void resize_nearest_top_left(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_h,
                             std::size_t src_w, std::size_t dst_h, std::size_t dst_w, std::size_t pixel_bytes) {
  std::vector<std::size_t> columns(dst_w);
  resize_nearest_top_left(src, dst, src_h, src_w, dst_h, dst_w, pixel_bytes, columns);
}

void resize_nearest_top_left(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_h,
                             std::size_t src_w, std::size_t dst_h, std::size_t dst_w, std::size_t pixel_bytes,
                             std::span<std::size_t> columns) {
  for (std::size_t x = 0; x < dst_w; ++x) columns[x] = top_left_index(x, src_w, dst_w) * pixel_bytes;
  const std::size_t out_row = dst_w * pixel_bytes;
  // No source row has this index, so row 0 never takes the copy branch, which would read before
  // the start of dst.
  std::size_t previous = std::numeric_limits<std::size_t>::max();
  for (std::size_t y = 0; y < dst_h; ++y) {
    const std::size_t sy = top_left_index(y, src_h, dst_h);
    std::uint8_t* out = dst.data() + y * out_row;
    // Source rows never decrease as y grows, so repeats are adjacent and one remembered index is
    // enough.
    if (sy == previous) {
      std::memcpy(out, out - out_row, out_row);
      continue;
    }
    const std::uint8_t* in = src.data() + sy * src_w * pixel_bytes;
    for (std::size_t x = 0; x < dst_w; ++x) std::memcpy(out + x * pixel_bytes, in + columns[x], pixel_bytes);
    previous = sy;
  }
}

}  // namespace mivra::imgproc::resize
