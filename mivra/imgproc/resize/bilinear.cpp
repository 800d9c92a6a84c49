/*
 * Blends two source rows into each destination row with Q14 weights on both axes. The driver
 * builds the column offsets and weights once and looks up the row weights, then hands groups of
 * destination rows to tasks that share those tables read-only. One-channel images take the gather
 * path when the source is narrower than kGrayMaxWidth and the scalar row otherwise; three and four
 * channels go through bilinear_row.
 */
#include "mivra/imgproc/resize/bilinear.hpp"

#include <algorithm>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/resize/bilinear_gray.hpp"

namespace mivra::imgproc::resize {

BilinearColumns make_bilinear_columns(std::size_t src_w, std::size_t dst_w, std::size_t channels) {
  BilinearColumns c;
  c.src_w = src_w;
  c.dst_w = dst_w;
  c.channels = channels;
  const auto t = bilinear_axis_lut(src_w, dst_w);
  c.offset0.resize(dst_w);
  c.offset1.resize(dst_w);
  c.weight_here.resize(dst_w);
  c.weight_next.resize(dst_w);
  for (std::size_t x = 0; x < dst_w; ++x) {
    const auto ix = static_cast<std::size_t>(t.index[x]);
    c.offset0[x] = ix * channels;
    c.offset1[x] = std::min(ix + 1, src_w - 1) * channels;
    c.weight_here[x] = static_cast<std::int16_t>(t.weight_here[x]);
    c.weight_next[x] = static_cast<std::int16_t>(t.weight_next[x]);
    // vec_end ends one past the last column that passes, so the [0, vec_end) promise relies on
    // t.index never decreasing with x. With src_w = 10 and 3 channels the row has 30 bytes: pixel
    // 4 passes (12 + 16 = 28), pixel 5 does not (15 + 16 = 31).
    if (src_w >= 2 && c.offset0[x] + 16 <= src_w * channels) c.vec_end = x + 1;
  }
  return c;
}

void bilinear_row_scalar(const BilinearColumns& cols, const std::uint8_t* upper, const std::uint8_t* lower,
                         std::int32_t wy1, std::uint8_t* out) {
  const std::uint64_t b1 = static_cast<std::uint64_t>(wy1);
  const std::uint64_t b0 = kQ14 - b1;
  const std::size_t ch = cols.channels;
  for (std::size_t x = 0; x < cols.dst_w; ++x) {
    const std::uint32_t a0 = static_cast<std::uint16_t>(cols.weight_here[x]);
    const std::uint32_t a1 = static_cast<std::uint16_t>(cols.weight_next[x]);
    const std::uint8_t* u0 = upper + cols.offset0[x];
    const std::uint8_t* u1 = upper + cols.offset1[x];
    const std::uint8_t* l0 = lower + cols.offset0[x];
    const std::uint8_t* l1 = lower + cols.offset1[x];
    for (std::size_t c = 0; c < ch; ++c) {
      const std::uint64_t top = a0 * u0[c] + a1 * u1[c];
      const std::uint64_t bottom = a0 * l0[c] + a1 * l1[c];
      // top and bottom stay below 2^22, but the blend can come close to 2^36, hence 64 bits. With
      // column weights 12288 and 4096, wy1 = 8192, upper pixels 100 and 200 and lower pixels both
      // 50, the rows give 125 and 50; their mean 87.5 rounds up to 88.
      out[x * ch + c] = static_cast<std::uint8_t>((b0 * top + b1 * bottom + (std::uint64_t{1} << 27)) >> 28);
    }
  }
}

template <std::size_t C>
void resize_bilinear_u8_nch(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                            std::size_t dst_w, std::size_t dst_h) {
  if constexpr (C == 1) {
    if (src_w < kGrayMaxWidth) {
      resize_bilinear_gray_u8(src, src_w, src_h, dst, dst_w, dst_h);
      return;
    }
  }
  const BilinearColumns cols = make_bilinear_columns(src_w, dst_w, C);
  const BilinearAxisTable rows = bilinear_axis_lut(src_h, dst_h);
  const std::size_t stride = src_w * C;
  core::for_row_groups(dst_h, 16, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const auto iy = static_cast<std::size_t>(rows.index[y]);
      const std::uint8_t* upper = src + iy * stride;
      // The last source row serves as its own lower neighbour, so nothing past the buffer is read.
      // A zero src_h would wrap here.
      const std::uint8_t* lower = src + std::min(iy + 1, src_h - 1) * stride;
      std::uint8_t* out = dst + y * dst_w * C;
      if constexpr (C == 1) {
        bilinear_row_scalar(cols, upper, lower, rows.weight_next[y], out);
      } else {
        bilinear_row(cols, upper, lower, rows.weight_next[y], out);
      }
    }
  });
}

template void resize_bilinear_u8_nch<1>(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t,
                                        std::size_t);
template void resize_bilinear_u8_nch<3>(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t,
                                        std::size_t);
template void resize_bilinear_u8_nch<4>(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t,
                                        std::size_t);

}  // namespace mivra::imgproc::resize
