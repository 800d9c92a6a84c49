// Vector path of the saturation adjustment: one single-precision lane per
// pixel, the same products and sums in the same order as the scalar loop
// (separate multiply and add, no fused multiply-add), then the same clamp and
// truncation, so every pixel gets the same bytes on either path.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/jitter/adjust_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/jitter/adjust.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::jitter {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU32 = hn::RebindToUnsigned<DF>;
using D8 = hn::Rebind<std::uint8_t, DF>;
using VF = hn::Vec<DF>;

HWY_INLINE VF Widen(hn::Vec<D8> v) {
  const DF df;
  const DI di;
  return hn::ConvertTo(df, hn::BitCast(di, hn::PromoteTo(DU32(), v)));
}

// trunc(clamp(v, 0, 255)) with NaN -> 0, as bytes.
HWY_INLINE hn::Vec<D8> ClampTrunc(VF v) {
  const DF df;
  const VF zero = hn::Zero(df);
  v = hn::IfThenElse(hn::Gt(v, zero), v, zero);
  v = hn::Min(v, hn::Set(df, 255.0f));
  return hn::DemoteTo(D8(), hn::ConvertTo(DI(), v));
}

// Whole groups of Lanes(DF) pixels; returns the number of pixels done.
std::size_t SaturationRgb(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t pixels,
                          float factor) {
  const DF df;
  const D8 d8;
  const VF f = hn::Set(df, factor);
  const VF g = hn::Set(df, 1.0f - factor);
  const VF wr = hn::Set(df, 0.299f), wg = hn::Set(df, 0.587f), wb = hn::Set(df, 0.114f);
  const VF top = hn::Set(df, 255.0f);
  const std::size_t n = hn::Lanes(df);
  std::size_t p = 0;
  for (; p + n <= pixels; p += n) {
    hn::Vec<D8> r8, g8, b8;
    hn::LoadInterleaved3(d8, src + 3 * p, r8, g8, b8);
    const VF r = Widen(r8), gr = Widen(g8), b = Widen(b8);
    const VF y = hn::Add(hn::Add(hn::Mul(r, wr), hn::Mul(gr, wg)), hn::Mul(b, wb));
    // y is never negative: truncation, then at most 255.
    const VF base = hn::Mul(hn::Min(hn::ConvertTo(df, hn::ConvertTo(DI(), y)), top), g);
    const VF ro = hn::Add(base, hn::Mul(r, f));
    const VF go = hn::Add(base, hn::Mul(gr, f));
    const VF bo = hn::Add(base, hn::Mul(b, f));
    hn::StoreInterleaved3(ClampTrunc(ro), ClampTrunc(go), ClampTrunc(bo), d8, dst + 3 * p);
  }
  return p;
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::jitter
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::jitter {

HWY_EXPORT(SaturationRgb);

void adjust_saturation_rgb(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor) {
  const std::size_t done = HWY_DYNAMIC_DISPATCH(SaturationRgb)(src.data(), dst.data(), src.size() / 3, factor);
  if (3 * done < src.size()) adjust_saturation_rgb_scalar(src.subspan(3 * done), dst.subspan(3 * done), factor);
}

}  // namespace mivra::imgproc::jitter
#endif  // HWY_ONCE
