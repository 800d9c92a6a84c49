// Vector pre-filter of the extremum scan: whole vectors of columns are tested
// against the lane-wise maximum and minimum of their neighbours, layer by
// layer, and dropped as soon as no lane can pass. A lane that passes the exact
// test always passes here (the exact test then runs on the marked columns), so
// the scan finds exactly the per-sample candidates.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/features/sift/detect_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "mivra/features/sift/detect.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::features::sift {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Prefilter(const float* HWY_RESTRICT prev, const float* HWY_RESTRICT cur, const float* HWY_RESTRICT next,
               std::size_t w, std::size_t row, std::size_t x0, std::size_t x1, float threshold,
               std::uint64_t* HWY_RESTRICT bits) {
  const hn::ScalableTag<float> d;
  const std::size_t N = hn::Lanes(d);
  const auto thr = hn::Set(d, threshold), zero = hn::Zero(d);
  std::size_t x = x0;
  for (; x + N <= x1; x += N) {
    const std::size_t i = row * w + x;
    const auto v = hn::LoadU(d, cur + i);
    auto pos = hn::And(hn::Gt(v, zero), hn::Gt(hn::Abs(v), thr));
    auto neg = hn::And(hn::Lt(v, zero), hn::Gt(hn::Abs(v), thr));
    if (hn::AllFalse(d, hn::Or(pos, neg))) continue;
    // Neighbours of the layer itself, then the layer below, then above.
    auto mx = hn::LoadU(d, cur + i - 1), mn = mx;
    auto fold = [&](const float* p) {
      const auto a = hn::LoadU(d, p);
      mx = hn::Max(mx, a);
      mn = hn::Min(mn, a);
    };
    fold(cur + i + 1);
    fold(cur + i - w - 1);
    fold(cur + i - w);
    fold(cur + i - w + 1);
    fold(cur + i + w - 1);
    fold(cur + i + w);
    fold(cur + i + w + 1);
    pos = hn::And(pos, hn::Ge(v, mx));
    neg = hn::And(neg, hn::Le(v, mn));
    bool alive = !hn::AllFalse(d, hn::Or(pos, neg));
    for (const float* layer : {prev, next}) {
      if (!alive) break;
      mx = hn::LoadU(d, layer + i);
      mn = mx;
      const float* base = layer + i;
      for (const std::ptrdiff_t o : {std::ptrdiff_t{-1}, std::ptrdiff_t{1}}) fold(base + o);
      for (const std::ptrdiff_t dy : {-static_cast<std::ptrdiff_t>(w), static_cast<std::ptrdiff_t>(w)}) {
        fold(base + dy - 1);
        fold(base + dy);
        fold(base + dy + 1);
      }
      pos = hn::And(pos, hn::Ge(v, mx));
      neg = hn::And(neg, hn::Le(v, mn));
      alive = !hn::AllFalse(d, hn::Or(pos, neg));
    }
    if (!alive) continue;
    // x - x0 is a multiple of N, which divides 64: the lanes' bits share a word.
    std::uint8_t lanes[8] = {};
    hn::StoreMaskBits(d, hn::Or(pos, neg), lanes);
    std::uint64_t marked;
    std::memcpy(&marked, lanes, sizeof(marked));
    bits[(x - x0) >> 6] |= marked << ((x - x0) & 63);
  }
  // Remaining columns go to the exact test directly.
  for (; x < x1; ++x) bits[(x - x0) >> 6] |= std::uint64_t{1} << ((x - x0) & 63);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::features::sift
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::features::sift {

HWY_EXPORT(Prefilter);

namespace detail {
void extrema_prefilter(const float* prev, const float* cur, const float* next, std::size_t w, std::size_t row,
                       std::size_t x0, std::size_t x1, float threshold, std::uint64_t* bits) {
  HWY_DYNAMIC_DISPATCH(Prefilter)(prev, cur, next, w, row, x0, x1, threshold, bits);
}
}  // namespace detail

}  // namespace mivra::features::sift
#endif
