// Vector path of the one-channel bilinear row. Each lane is one destination
// pixel: its four source bytes come from 32-bit gathers at byte offsets
// (masked to the low byte), h = wx0 * p0 + wx1 * p1 (< 2^22) per source row,
// and the blend (wy0 * h0 + wy1 * h1 + 2^27) >> 28 is evaluated in 32-bit
// lanes by splitting h = 256 * a + b: with A = wy0 * a0 + wy1 * a1 (< 2^28)
// and B = wy0 * b0 + wy1 * b1 (< 2^22) it equals (A + (B >> 8) + 2^19) >> 20.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each extra target, so the path must keep
// matching this file's own.
#define HWY_TARGET_INCLUDE "mivra/imgproc/resize/bilinear_gray_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/resize/bilinear_gray.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::resize {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void BilinearGrayRow(const GrayColumns& cols, const std::uint8_t* upper, const std::uint8_t* lower,
                     std::int32_t wy1, std::uint8_t* out) {
  // x carries over to the scalar call at the end. On the scalar and emulated targets the vector
  // loop is compiled out, x stays 0 and the scalar code does the whole row.
  std::size_t x = 0;
#if HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
  const hn::ScalableTag<std::int32_t> d;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  const std::size_t lanes = hn::Lanes(d);
  const auto b1 = hn::Set(d, wy1);
  const auto b0 = hn::Set(d, 16384 - wy1);
  const auto low = hn::Set(d, 0xFF);
  const auto half = hn::Set(d, 1 << 19);
  const auto* up = reinterpret_cast<const std::int32_t*>(upper);
  const auto* lo = reinterpret_cast<const std::int32_t*>(lower);
  // Only full vectors inside vec_end run here. With vec_end = 13 and 8 lanes the loop stops at x =
  // 8, and the scalar call finishes columns 8 up to dst_w, including those too near the row end
  // for a 4-byte load.
  for (; x + lanes <= cols.vec_end; x += lanes) {
    const auto o0 = hn::LoadU(d, cols.offset0 + x);
    const auto o1 = hn::LoadU(d, cols.offset1 + x);
    const auto a0 = hn::LoadU(d, cols.weight_here + x);
    const auto a1 = hn::LoadU(d, cols.weight_next + x);
    // The offsets count bytes, not int32 elements, so neighbouring lanes may load overlapping
    // words. The mask keeps the addressed pixel, which is the low byte on a little-endian machine,
    // and drops the three bytes after it.
    const auto top = hn::Add(hn::Mul(a0, hn::And(hn::GatherOffset(d, up, o0), low)),
                             hn::Mul(a1, hn::And(hn::GatherOffset(d, up, o1), low)));
    const auto bottom = hn::Add(hn::Mul(a0, hn::And(hn::GatherOffset(d, lo, o0), low)),
                                hn::Mul(a1, hn::And(hn::GatherOffset(d, lo, o1), low)));
    // The direct products would need up to 36 bits. For column weights 16383 and 1 on pixels 100
    // and 101, top = 1638401 splits into 6400 and 1; with wy1 = 0, big = 104857600 and small =
    // 16384, so (104857600 + 64 + 524288) >> 20 = 100. The bits lost in small >> 8 lie below the
    // final shift and cannot change the result.
    const auto big = hn::Add(hn::Mul(b0, hn::ShiftRight<8>(top)), hn::Mul(b1, hn::ShiftRight<8>(bottom)));
    const auto small = hn::Add(hn::Mul(b0, hn::And(top, low)), hn::Mul(b1, hn::And(bottom, low)));
    const auto r = hn::ShiftRight<20>(hn::Add(hn::Add(big, hn::ShiftRight<8>(small)), half));
    // d8 has as many lanes as d, so exactly one byte per column is written and the store stays
    // within this task's row.
    hn::StoreU(hn::DemoteTo(d8, r), d8, out + x);
  }
#endif
  bilinear_gray_row_scalar(cols, x, upper, lower, wy1, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::resize
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <algorithm>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/resize/tables.hpp"

namespace mivra::imgproc::resize {

// Builds the table of per-target versions that HWY_DYNAMIC_DISPATCH picks from at run time; it
// sits under HWY_ONCE so that it is defined in a single pass.
HWY_EXPORT(BilinearGrayRow);

void bilinear_gray_row(const GrayColumns& cols, const std::uint8_t* upper, const std::uint8_t* lower,
                       std::int32_t wy1, std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(BilinearGrayRow)(cols, upper, lower, wy1, out);
}

// Starts at begin so that it can finish a row the vector loop left off; begin = 0 computes the
// whole row.
void bilinear_gray_row_scalar(const GrayColumns& cols, std::size_t begin, const std::uint8_t* upper,
                              const std::uint8_t* lower, std::int32_t wy1, std::uint8_t* out) {
  const std::uint64_t b1 = static_cast<std::uint64_t>(wy1);
  const std::uint64_t b0 = kQ14 - b1;
  for (std::size_t x = begin; x < cols.dst_w; ++x) {
    const auto a0 = static_cast<std::uint64_t>(cols.weight_here[x]);
    const auto a1 = static_cast<std::uint64_t>(cols.weight_next[x]);
    const std::uint64_t top = a0 * upper[cols.offset0[x]] + a1 * upper[cols.offset1[x]];
    const std::uint64_t bottom = a0 * lower[cols.offset0[x]] + a1 * lower[cols.offset1[x]];
    out[x] = static_cast<std::uint8_t>((b0 * top + b1 * bottom + (std::uint64_t{1} << 27)) >> 28);
  }
}

void resize_bilinear_gray_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                             std::size_t dst_w, std::size_t dst_h) {
  const BilinearAxisTable xs = bilinear_axis_lut(src_w, dst_w);
  const BilinearAxisTable ys = bilinear_axis_lut(src_h, dst_h);
  // One allocation holds the four column arrays back to back. GrayColumns only points into it, so
  // table must stay alive and unresized while rows are being computed.
  std::vector<std::int32_t> table(4 * dst_w);
  GrayColumns cols;
  cols.dst_w = dst_w;
  cols.offset0 = table.data();
  cols.offset1 = table.data() + dst_w;
  cols.weight_here = table.data() + 2 * dst_w;
  cols.weight_next = table.data() + 3 * dst_w;
  for (std::size_t x = 0; x < dst_w; ++x) {
    const auto ix = static_cast<std::size_t>(xs.index[x]);
    cols.offset0[x] = static_cast<std::int32_t>(ix);
    cols.offset1[x] = static_cast<std::int32_t>(std::min(ix + 1, src_w - 1));
    cols.weight_here[x] = xs.weight_here[x];
    cols.weight_next[x] = xs.weight_next[x];
    // Tests the right pixel, the larger offset, so the left one is covered too. With src_w = 10,
    // ix = 5 passes (bytes 6 to 9) and ix = 6 does not. Sources under 5 pixels leave vec_end at 0
    // and run fully scalar.
    if (ix + 1 + 4 <= src_w) cols.vec_end = x + 1;
  }
  core::for_row_groups(dst_h, 16, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const auto iy = static_cast<std::size_t>(ys.index[y]);
      const std::uint8_t* upper = src + iy * src_w;
      const std::uint8_t* lower = src + std::min(iy + 1, src_h - 1) * src_w;
      bilinear_gray_row(cols, upper, lower, ys.weight_next[y], dst + y * dst_w);
    }
  });
}

}  // namespace mivra::imgproc::resize
#endif  // HWY_ONCE
