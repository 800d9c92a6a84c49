// Vector paths of the threshold stage: tile minima and maxima of four
// horizontally adjacent 4x4 tiles from 16-byte loads of their four rows
// (row-wise min/max, then pairwise reductions of neighbouring bytes), and the
// per-pixel white/black/skip decision a full vector at a time. The scalar
// loops finish every remainder and define the results.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again for each further target being compiled, so the path
// must name this very file.
#define HWY_TARGET_INCLUDE "mivra/apriltag/threshold_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/apriltag/threshold.hpp"

// Code from here to HWY_AFTER_NAMESPACE is built with the current target's instruction set, and
// HWY_NAMESPACE differs per target so that the copies can coexist.
HWY_BEFORE_NAMESPACE();
namespace mivra::apriltag {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void ThresholdRow(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst,
                  const std::uint8_t* HWY_RESTRICT thr, const std::uint8_t* HWY_RESTRICT skip, std::size_t n) {
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto white = hn::Set(d, 255), skipped = hn::Set(d, 127), zero = hn::Zero(d);
  // Only whole vectors are read and written: with 16 lanes and n = 33, two steps cover 32 pixels
  // and the scalar call takes the last one.
  for (; i + lanes <= n; i += lanes) {
    const auto s = hn::LoadU(d, src + i);
    const auto v = hn::IfThenElseZero(hn::Gt(s, hn::LoadU(d, thr + i)), white);
    // Testing the flag against zero makes any non-zero byte count as skip, as in the scalar loop,
    // and skip overrides white or black.
    hn::StoreU(hn::IfThenElse(hn::Eq(hn::LoadU(d, skip + i), zero), v, skipped), d, dst + i);
  }
#endif
  threshold_row_scalar(src + i, dst + i, thr + i, skip + i, n - i);
}

void TileMinMax4Row(const std::uint8_t* HWY_RESTRICT row0, std::size_t stride, std::uint8_t* HWY_RESTRICT mn,
                    std::uint8_t* HWY_RESTRICT mx, std::size_t tiles) {
  std::size_t t = 0;
#if HWY_TARGET != HWY_SCALAR
  // The width is fixed at 16 bytes on wider targets too, because four tiles of four columns fill
  // exactly one such vector.
  const hn::Full128<std::uint8_t> d8;
  const hn::Full128<std::uint16_t> d16;
  const hn::Full128<std::uint32_t> d32;
  const auto low8 = hn::Set(d16, 0x00FF);
  const auto low16 = hn::Set(d32, 0x0000FFFF);
  for (; t + 4 <= tiles; t += 4) {
    const std::uint8_t* p = row0 + 4 * t;
    const auto a0 = hn::LoadU(d8, p), a1 = hn::LoadU(d8, p + stride);
    const auto a2 = hn::LoadU(d8, p + 2 * stride), a3 = hn::LoadU(d8, p + 3 * stride);
    // Each group of four bytes now holds the column minima of one tile.
    const auto lo = hn::BitCast(d16, hn::Min(hn::Min(a0, a1), hn::Min(a2, a3)));
    const auto hi = hn::BitCast(d16, hn::Max(hn::Max(a0, a1), hn::Max(a2, a3)));
    // Masking and shifting split neighbouring bytes into zero-extended values before comparing
    // them. Column minima 9, 4, 7, 6 become 4 and 6 here, then 4 in the 32-bit step.
    const auto lo16 = hn::BitCast(d32, hn::Min(hn::And(lo, low8), hn::ShiftRight<8>(lo)));
    const auto hi16 = hn::BitCast(d32, hn::Max(hn::And(hi, low8), hn::ShiftRight<8>(hi)));
    const auto lo32 = hn::Min(hn::And(lo16, low16), hn::ShiftRight<16>(lo16));
    const auto hi32 = hn::Max(hn::And(hi16, low16), hn::ShiftRight<16>(hi16));
    alignas(16) std::uint32_t l[4], h[4];
    hn::Store(lo32, d32, l);
    hn::Store(hi32, d32, h);
    // Lane k belongs to tile t + k, and its value fits in a byte, so the cast loses nothing.
    for (std::size_t k = 0; k < 4; ++k) {
      mn[t + k] = static_cast<std::uint8_t>(l[k]);
      mx[t + k] = static_cast<std::uint8_t>(h[k]);
    }
  }
#endif
  // Takes the last zero to three tiles, or the whole row on the HWY_SCALAR target, where t is
  // still 0.
  tile_min_max4_row_scalar(row0 + 4 * t, stride, mn + t, mx + t, tiles - t);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::apriltag
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::apriltag {

// Builds the table of per-target copies from which HWY_DYNAMIC_DISPATCH picks one at run time.
HWY_EXPORT(ThresholdRow);
HWY_EXPORT(TileMinMax4Row);

void threshold_row(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* thr, const std::uint8_t* skip,
                   std::size_t n) {
  HWY_DYNAMIC_DISPATCH(ThresholdRow)(src, dst, thr, skip, n);
}

void tile_min_max4_row(const std::uint8_t* row0, std::size_t stride, std::uint8_t* mn, std::uint8_t* mx,
                       std::size_t tiles) {
  HWY_DYNAMIC_DISPATCH(TileMinMax4Row)(row0, stride, mn, mx, tiles);
}

}  // namespace mivra::apriltag
#endif  // HWY_ONCE
