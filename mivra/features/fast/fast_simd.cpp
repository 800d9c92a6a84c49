// Vector path of the FAST block rule: every lane is one centre pixel, every
// 128-bit block one 16-pixel group, so a 32- or 64-byte vector tests two or
// four groups at once and the blockwise lane shifts give each pixel its
// neighbours inside its own group (zeros at the group edges), exactly as the
// 16-lane definition does.
//
// score9 comes from the ring values themselves: x -> sat(x - c) does not
// decrease, so the largest minimum over 9 consecutive positions of sat(p - c)
// is sat(M - c) with M the largest minimum of p over the arcs, and as
// x -> sat(c - x) does not increase, the dark half is sat(c - m) with m the
// smallest maximum of p. Each arc pair k .. k + 8 and k + 1 .. k + 9 (k even)
// shares the extreme of positions k + 1 .. k + 8, built from pairs and
// quadruples of odd starting position. Groups
// in which no pixel has two adjacent cardinal hits of one polarity, or four
// cyclically consecutive even-position hits, are skipped: every 9-arc holds
// both, so no corner is lost.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/features/fast/fast_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "mivra/features/fast/fast.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::features::fast::internal {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

// The largest Lo (Min) over 9 cyclically consecutive entries of v[0..15],
// or with Lo = Max and Hi = Min the smallest maximum.
template <class V, class LoOp, class HiOp>
HWY_INLINE V ArcExtreme9(const V* v, LoOp lo, HiOp hi) {
  V a2[8], a4[8];
  for (int i = 0; i < 8; ++i) a2[i] = lo(v[2 * i + 1], v[(2 * i + 2) & 15]);  // positions 2i+1 .. 2i+2
  for (int i = 0; i < 8; ++i) a4[i] = lo(a2[i], a2[(i + 1) & 7]);             // 2i+1 .. 2i+4
  V best;
  for (int i = 0; i < 8; ++i) {
    const V m8 = lo(a4[i], a4[(i + 2) & 7]);  // 2i+1 .. 2i+8
    const V pair = hi(lo(m8, v[2 * i]), lo(m8, v[(2 * i + 9) & 15]));
    best = i == 0 ? pair : hi(best, pair);
  }
  return best;
}

// score9 of the centres p[0 .. lanes) with values c.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V Score9(D d, const std::uint8_t* p, V c, const Ring& ring) {
  V q[16];
  for (int k = 0; k < 16; ++k) q[k] = hn::LoadU(d, p + ring[k]);
  const auto min = [](V a, V b) { return hn::Min(a, b); };
  const auto max = [](V a, V b) { return hn::Max(a, b); };
  return hn::Max(hn::SaturatedSub(ArcExtreme9(q, min, max), c), hn::SaturatedSub(c, ArcExtreme9(q, max, min)));
}

// Scans whole vectors of groups from column x up to `end` and returns where it
// stopped.
template <class D>
HWY_INLINE std::size_t ScanGroups(D d, const std::uint8_t* row, std::size_t y, std::size_t x, std::size_t end,
                                  const Ring& ring, std::uint8_t t, bool wide, CornerList& out) {
  using V = hn::Vec<D>;
  const std::size_t lanes = hn::Lanes(d);
  const V vt = hn::Set(d, t);
  HWY_ALIGN std::uint8_t scores[hn::MaxLanes(d)];
  // Bytes past the mask's stay zero, so the first eight read as one word.
  std::uint8_t bits[(hn::MaxLanes(d) + 7) / 8 + 8] = {};
  for (; x + lanes <= end; x += lanes) {
    const std::uint8_t* p = row + x;
    const V c = hn::LoadU(d, p);
    const V hi = hn::SaturatedAdd(c, vt);
    const V lo = hn::SaturatedSub(c, vt);
    const V q0 = hn::LoadU(d, p + ring[0]), q4 = hn::LoadU(d, p + ring[4]);
    const V q8 = hn::LoadU(d, p + ring[8]), q12 = hn::LoadU(d, p + ring[12]);
    const auto b0 = hn::Gt(q0, hi), b4 = hn::Gt(q4, hi), b8 = hn::Gt(q8, hi), b12 = hn::Gt(q12, hi);
    const auto d0 = hn::Lt(q0, lo), d4 = hn::Lt(q4, lo), d8 = hn::Lt(q8, lo), d12 = hn::Lt(q12, lo);
    const auto bright = hn::Or(hn::Or(hn::And(b0, b4), hn::And(b4, b8)), hn::Or(hn::And(b8, b12), hn::And(b12, b0)));
    const auto dark = hn::Or(hn::Or(hn::And(d0, d4), hn::And(d4, d8)), hn::Or(hn::And(d8, d12), hn::And(d12, d0)));
    if (hn::AllFalse(d, hn::Or(bright, dark))) continue;
    // Every 9-arc also holds four cyclically consecutive even positions.
    {
      const V q2 = hn::LoadU(d, p + ring[2]), q6 = hn::LoadU(d, p + ring[6]);
      const V q10 = hn::LoadU(d, p + ring[10]), q14 = hn::LoadU(d, p + ring[14]);
      const auto b2 = hn::Gt(q2, hi), b6 = hn::Gt(q6, hi), b10 = hn::Gt(q10, hi), b14 = hn::Gt(q14, hi);
      const auto d2 = hn::Lt(q2, lo), d6 = hn::Lt(q6, lo), d10 = hn::Lt(q10, lo), d14 = hn::Lt(q14, lo);
      // Even positions in ring order: 0, 2, 4, 6, 8, 10, 12, 14.
      const auto run4 = [](auto e0, auto e2, auto e4, auto e6, auto e8, auto e10, auto e12, auto e14) {
        const auto p0 = hn::And(e0, e2), p2 = hn::And(e2, e4), p4 = hn::And(e4, e6), p6 = hn::And(e6, e8);
        const auto p8 = hn::And(e8, e10), p10 = hn::And(e10, e12), p12 = hn::And(e12, e14), p14 = hn::And(e14, e0);
        return hn::Or(hn::Or(hn::Or(hn::And(p0, p4), hn::And(p2, p6)), hn::Or(hn::And(p4, p8), hn::And(p6, p10))),
                      hn::Or(hn::Or(hn::And(p8, p12), hn::And(p10, p14)), hn::Or(hn::And(p12, p0), hn::And(p14, p2))));
      };
      const auto any = hn::Or(run4(b0, b2, b4, b6, b8, b10, b12, b14), run4(d0, d2, d4, d6, d8, d10, d12, d14));
      if (hn::AllFalse(d, any)) continue;
    }

    const V score = Score9(d, p, c, ring);

    auto corner = hn::Gt(score, vt);
    if (wide) {
      corner = hn::And(corner, hn::And(hn::Gt(score, hn::ShiftLeftLanes<1>(d, score)),
                                       hn::Gt(score, hn::ShiftRightLanes<1>(d, score))));
    }
    if (hn::AllFalse(d, corner)) continue;
    hn::Store(score, d, scores);
    hn::StoreMaskBits(d, corner, bits);
    std::uint64_t set;
    std::memcpy(&set, bits, sizeof(set));
    for (; set != 0; set &= set - 1) {
      const auto k = static_cast<std::size_t>(hwy::Num0BitsBelowLS1Bit_Nonzero64(set));
      out.push_back({y, x + k, static_cast<float>(scores[k]) * kInv255});
    }
  }
  return x;
}

#endif

void BlockRuleRow(const std::uint8_t* image, std::size_t width, std::size_t y, std::size_t x0, std::size_t groups,
                  const Ring& ring, std::uint8_t t, bool wide, CornerList& out) {
#if HWY_TARGET == HWY_SCALAR
  block_rule_row_scalar(image, width, y, x0, groups, ring, t, wide, out);
#else
  const std::uint8_t* row = image + y * width;
  const std::size_t end = x0 + 16 * groups;
  std::size_t x = x0;
#if HWY_ARCH_X86
  x = ScanGroups(hn::ScalableTag<std::uint8_t>(), row, y, x, end, ring, t, wide, out);
#endif
  ScanGroups(hn::FixedTag<std::uint8_t, 16>(), row, y, x, end, ring, t, wide, out);
#endif
}

void PixelRule9Tail(const std::uint8_t* image, std::size_t width, std::size_t y, std::size_t x_begin,
                    std::size_t x_end, const Ring& ring, std::uint8_t t, CornerList& out) {
#if HWY_TARGET == HWY_SCALAR
  pixel_rule_row_scalar(image + y * width, y, x_begin, x_end, ring, t, 9, out);
#else
  // One 16-lane vector of centres ending at x_end; the lanes left of x_begin
  // are dropped.
  const hn::FixedTag<std::uint8_t, 16> d;
  const std::size_t x0 = x_end - 16;
  const std::uint8_t* p = image + y * width + x0;
  const auto score = Score9(d, p, hn::LoadU(d, p), ring);
  const auto corner = hn::Gt(score, hn::Set(d, t));
  if (hn::AllFalse(d, corner)) return;
  HWY_ALIGN std::uint8_t scores[16];
  std::uint8_t bits[8] = {};
  hn::Store(score, d, scores);
  hn::StoreMaskBits(d, corner, bits);
  std::uint64_t set;
  std::memcpy(&set, bits, sizeof(set));
  set >>= x_begin - x0;
  for (; set != 0; set &= set - 1) {
    const std::size_t k = x_begin - x0 + static_cast<std::size_t>(hwy::Num0BitsBelowLS1Bit_Nonzero64(set));
    out.push_back({y, x0 + k, static_cast<float>(scores[k]) / 255.0f});
  }
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::features::fast::internal
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::features::fast::internal {

HWY_EXPORT(BlockRuleRow);
HWY_EXPORT(PixelRule9Tail);

void block_rule_row(const std::uint8_t* image, std::size_t width, std::size_t y, std::size_t x0, std::size_t groups,
                    const Ring& ring, std::uint8_t t, bool wide, CornerList& out) {
  HWY_DYNAMIC_DISPATCH(BlockRuleRow)(image, width, y, x0, groups, ring, t, wide, out);
}

void pixel_rule9_tail(const std::uint8_t* image, std::size_t width, std::size_t y, std::size_t x_begin,
                      std::size_t x_end, const Ring& ring, std::uint8_t t, CornerList& out) {
  HWY_DYNAMIC_DISPATCH(PixelRule9Tail)(image, width, y, x_begin, x_end, ring, t, out);
}

}  // namespace mivra::features::fast::internal
#endif
