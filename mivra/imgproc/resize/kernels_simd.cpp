// Vector versions of the separable resize row kernels.
//
// Horizontal pass: the taps of a column are consecutive source pixels, so one
// 16-byte load holds two taps (and, in a 256-bit vector with the load repeated
// per 128-bit block, four). A byte shuffle zero-extends the pixels of a tap pair
// to 16-bit lanes ordered (p0.c, p1.c) per channel, and a pairwise
// widening multiply-add with the matching weight pair leaves one 32-bit sum per
// channel. Vertical pass: rows are taken in pairs, interleaved and multiplied
// pairwise with (w_r, w_r+1).
// All sums are exact 32-bit integer sums, so the results equal the scalar ones.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/resize/kernels_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mivra/imgproc/resize/kernels.hpp"
#include "mivra/imgproc/simd/vbmi.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::resize {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128

void HorizontalRows(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                    std::size_t out_stride, std::size_t nrows) {
  horizontal_rows_scalar(plan, src, src_stride, out, out_stride, nrows);
}

void VerticalRow(const std::int16_t* const* rows, const std::int16_t* weights, std::size_t nrows, std::uint8_t* out,
                 std::size_t len, std::int32_t bias) {
  vertical_row_scalar(rows, weights, nrows, out, len, bias);
}

#else

// Adds the 128-bit blocks of a vector of at most two blocks.
template <class D4, class V>
hn::Vec<D4> SumBlocks(D4 d4, V v) {
  if constexpr (hn::MaxLanes(hn::DFromV<V>()) == hn::MaxLanes(d4)) {
    return v;
  } else {
    return hn::Add(hn::LowerHalf(d4, v), hn::UpperHalf(d4, v));
  }
}

// Columns [x_begin, x_end) of R rows at once: the rows share the weight
// loads and give R independent accumulator chains. src points at source pixel
// `origin` of each row, and the rows hold the pixels of every tap of these
// columns consecutively (plus the 16-byte loads' overrun).
template <std::size_t C, std::size_t R>
void HorizontalColsVec(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                       std::size_t out_stride, std::size_t x_begin, std::size_t x_end, std::int64_t origin) {
  const hn::CappedTag<std::uint8_t, 32> d8;
  const hn::Repartition<std::int16_t, decltype(d8)> d16;
  const hn::Repartition<std::int32_t, decltype(d8)> d32;
  const hn::Full128<std::int32_t> d32x4;
  const hn::Rebind<std::int16_t, decltype(d32x4)> d16x4;
  constexpr std::size_t kBlocks = hn::MaxLanes(d8) / 16;
  static_assert(kBlocks == 1 || kBlocks == 2);

  // Block b takes taps 2b and 2b + 1 of the 16 loaded bytes: 16-bit lane 2c is
  // byte C * 2b + c, lane 2c + 1 is byte C * (2b + 1) + c, unused lanes are 0.
  alignas(32) std::uint8_t idx_bytes[32];
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (std::size_t k = 0; k < 16; ++k) {
      const std::size_t lane = k / 2;
      std::uint8_t v = 0x80;
      if (k % 2 == 0 && lane < 2 * C) v = static_cast<std::uint8_t>(C * (2 * b + lane % 2) + lane / 2);
      idx_bytes[b * 16 + k] = v;
    }
  }
  const auto idx = hn::Load(d8, idx_bytes);
  const std::size_t taps = plan.taps;
  const std::size_t iters = (taps + 2 * kBlocks - 1) / (2 * kBlocks);
  const auto bias = hn::Set(d32x4, kQ14Half);

  for (std::size_t x = x_begin; x < x_end; ++x) {
    const std::size_t off = static_cast<std::size_t>(std::int64_t{plan.starts[x]} - origin) * C;
    const std::int16_t* pw = plan.pair_weights.data() + x * plan.pairs * 8;
    hn::Vec<decltype(d32)> acc0[R], acc1[R];
    for (std::size_t r = 0; r < R; ++r) acc0[r] = acc1[r] = hn::Zero(d32);
    for (std::size_t j = 0; j < iters; ++j) {
      const auto w = hn::LoadU(d16, pw + 8 * kBlocks * j);
      for (std::size_t r = 0; r < R; ++r) {
        const auto bytes = hn::LoadDup128(d8, src + r * src_stride + off + C * 2 * kBlocks * j);
        const auto v = hn::BitCast(d16, hn::TableLookupBytesOr0(bytes, idx));
        acc0[r] = hn::ReorderWidenMulAccumulate(d32, v, w, acc0[r], acc1[r]);
      }
    }
    for (std::size_t r = 0; r < R; ++r) {
      const auto s4 = SumBlocks(d32x4, hn::RearrangeToOddPlusEven(acc0[r], acc1[r]));
      const auto q = hn::DemoteTo(d16x4, hn::ShiftRight<14>(hn::Add(s4, bias)));
      std::int16_t* o = out + r * out_stride + x * C;
      if (C == 4 || x + 1 < plan.dst_w) {
        hn::StoreU(q, d16x4, o);  // C == 3: the 4th lane is rewritten by the next column
      } else {
        alignas(16) std::int16_t tmp[4];
        hn::Store(q, d16x4, tmp);
        std::memcpy(o, tmp, C * sizeof(std::int16_t));
      }
    }
  }
}

// Bytes per row of the copies that the edge columns read.
constexpr std::size_t kEdgeBytes = 2048;

// Edge columns [x_begin, x_end), whose taps are clamped to the row or whose
// loads would leave it: the vector kernel on a copy of the pixels they read,
// laid out with the clamped pixels repeated so that every column's taps are
// consecutive again (the same products and sums). Wide tap ranges fall back
// to the scalar definition.
template <std::size_t C, std::size_t R>
void HorizontalEdgeCols(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride,
                        std::int16_t* out, std::size_t out_stride, std::size_t x_begin, std::size_t x_end) {
  if (x_begin >= x_end) return;
  const std::int64_t lo = plan.starts[x_begin];  // starts never decrease
  // The loads of a column cover at most 2 * pairs pixels from its start, plus 16 bytes.
  const auto span = static_cast<std::size_t>(std::int64_t{plan.starts[x_end - 1]} - lo) + 2 * plan.pairs + 16 / C + 1;
  if (span * C > kEdgeBytes) {
    for (std::size_t r = 0; r < R; ++r) {
      horizontal_cols_scalar<C>(src + r * src_stride, out + r * out_stride, x_begin, x_end, plan.taps,
                                plan.xsrc.data(), plan.weights.data(), kQ14Half);
    }
    return;
  }
  alignas(16) std::uint8_t copy[R][kEdgeBytes];
  for (std::size_t r = 0; r < R; ++r) copy_clamped_pixels(src + r * src_stride, plan.src_w, C, lo, span, copy[r]);
  HorizontalColsVec<C, R>(plan, copy[0], kEdgeBytes, out, out_stride, x_begin, x_end, lo);
}

// R rows: the left edge columns, the columns that read the row in place, then
// the right edge columns (each column's 4th-lane spill is rewritten by the next).
template <std::size_t C, std::size_t R>
void HorizontalRowsVec(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                       std::size_t out_stride) {
  HorizontalEdgeCols<C, R>(plan, src, src_stride, out, out_stride, 0, plan.vec_begin);
  HorizontalColsVec<C, R>(plan, src, src_stride, out, out_stride, plan.vec_begin, plan.vec_end, 0);
  HorizontalEdgeCols<C, R>(plan, src, src_stride, out, out_stride, plan.vec_end, plan.dst_w);
}

template <std::size_t C>
void HorizontalRowsC(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                     std::size_t out_stride, std::size_t nrows) {
  std::size_t r = 0;
  for (; r + 4 <= nrows; r += 4) {
    HorizontalRowsVec<C, 4>(plan, src + r * src_stride, src_stride, out + r * out_stride, out_stride);
  }
  for (; r < nrows; ++r) {
    HorizontalRowsVec<C, 1>(plan, src + r * src_stride, src_stride, out + r * out_stride, out_stride);
  }
}

void HorizontalRows(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                    std::size_t out_stride, std::size_t nrows) {
#if HWY_TARGET == HWY_AVX3
  if (plan.group != 0 && simd::cpu_has_vbmi() && simd::cpu_has_vnni()) {
    horizontal_rows_vbmi(plan, src, src_stride, out, out_stride, nrows);
    return;
  }
#endif
  if (plan.channels == 3) {
    HorizontalRowsC<3>(plan, src, src_stride, out, out_stride, nrows);
  } else {
    HorizontalRowsC<4>(plan, src, src_stride, out, out_stride, nrows);
  }
}

// V vectors of destination bytes from j on: the rows in pairs, each pair's
// weights (w_r, w_r+1) one 32-bit word of `pairs` (a lone last row pairs with
// zero).
template <std::size_t V, class D16>
HWY_INLINE void VerticalVectors(D16 d16, const std::int16_t* const* rows, const std::uint32_t* pairs,
                                std::size_t nrows, std::uint8_t* out, std::size_t j, std::int32_t bias) {
  const hn::Repartition<std::int32_t, D16> d32;
  const hn::Rebind<std::uint8_t, D16> d8;
  const std::size_t n = hn::Lanes(d16);
  hn::Vec<decltype(d32)> lo0[V], lo1[V], hi0[V], hi1[V];
  for (std::size_t v = 0; v < V; ++v) lo0[v] = lo1[v] = hi0[v] = hi1[v] = hn::Zero(d32);
  std::size_t r = 0;
  for (; r + 1 < nrows; r += 2) {
    const auto w = hn::BitCast(d16, hn::Set(d32, static_cast<std::int32_t>(pairs[r / 2])));
    for (std::size_t v = 0; v < V; ++v) {
      const auto a = hn::LoadU(d16, rows[r] + j + v * n);
      const auto b = hn::LoadU(d16, rows[r + 1] + j + v * n);
      lo0[v] = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveLower(d16, a, b), w, lo0[v], lo1[v]);
      hi0[v] = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveUpper(d16, a, b), w, hi0[v], hi1[v]);
    }
  }
  if (r < nrows) {
    const auto w = hn::BitCast(d16, hn::Set(d32, static_cast<std::int32_t>(pairs[r / 2])));
    for (std::size_t v = 0; v < V; ++v) {
      const auto a = hn::LoadU(d16, rows[r] + j + v * n);
      lo0[v] = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveLower(d16, a, hn::Zero(d16)), w, lo0[v], lo1[v]);
      hi0[v] = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveUpper(d16, a, hn::Zero(d16)), w, hi0[v], hi1[v]);
    }
  }
  const auto vbias = hn::Set(d32, bias);
  for (std::size_t v = 0; v < V; ++v) {
    const auto lo = hn::ShiftRight<14>(hn::Add(hn::RearrangeToOddPlusEven(lo0[v], lo1[v]), vbias));
    const auto hi = hn::ShiftRight<14>(hn::Add(hn::RearrangeToOddPlusEven(hi0[v], hi1[v]), vbias));
    // The pack restores the lane order that the interleave split per block.
    hn::StoreU(hn::DemoteTo(d8, hn::ReorderDemote2To(d16, lo, hi)), d8, out + j + v * n);
  }
}

void VerticalRow(const std::int16_t* const* rows, const std::int16_t* weights, std::size_t nrows, std::uint8_t* out,
                 std::size_t len, std::int32_t bias) {
  const hn::ScalableTag<std::int16_t> d16;
  const std::size_t n = hn::Lanes(d16);
  // The weight words once per row, not once per vector.
  thread_local std::vector<std::uint32_t> pairs;
  pairs.resize((nrows + 1) / 2);
  for (std::size_t r = 0; r < nrows; r += 2) {
    const std::uint16_t next = r + 1 < nrows ? static_cast<std::uint16_t>(weights[r + 1]) : 0;
    pairs[r / 2] = static_cast<std::uint16_t>(weights[r]) | (std::uint32_t{next} << 16);
  }
  std::size_t j = 0;
  for (; j + 2 * n <= len; j += 2 * n) VerticalVectors<2>(d16, rows, pairs.data(), nrows, out, j, bias);
  for (; j + n <= len; j += n) VerticalVectors<1>(d16, rows, pairs.data(), nrows, out, j, bias);
  for (; j < len; ++j) {
    std::int32_t acc = bias;
    for (std::size_t r = 0; r < nrows; ++r) acc += std::int32_t{weights[r]} * rows[r][j];
    out[j] = static_cast<std::uint8_t>(std::clamp(acc >> 14, 0, 255));
  }
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::resize
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::resize {

HWY_EXPORT(HorizontalRows);
HWY_EXPORT(VerticalRow);

void horizontal_rows(const HorizontalPlan& plan, const std::uint8_t* src, std::size_t src_stride, std::int16_t* out,
                     std::size_t out_stride, std::size_t nrows) {
  HWY_DYNAMIC_DISPATCH(HorizontalRows)(plan, src, src_stride, out, out_stride, nrows);
}

void vertical_row(const std::int16_t* const* rows, const std::int16_t* weights, std::size_t nrows, std::uint8_t* out,
                  std::size_t len, std::int32_t bias) {
  HWY_DYNAMIC_DISPATCH(VerticalRow)(rows, weights, nrows, out, len, bias);
}

}  // namespace mivra::imgproc::resize
#endif
