// Vector paths of the saturation and hue adjustments: one single-precision
// lane per pixel, the same products and sums in the same order as the scalar
// loops (separate multiply and add, no fused multiply-add), then the same
// clamp and truncation, so every pixel gets the same bytes on either path.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/image_ops/image_ops_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/image_ops/image_ops.hpp"

#include <cmath>

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::image_ops {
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

// Runs map(r, g, b, ro, go, bo) on whole groups of Lanes(DF) pixels, channel
// values as floats in, results as floats out (clamped and truncated here);
// returns the number of pixels done.
template <typename Map>
HWY_INLINE std::size_t ForPixelGroups(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst,
                                      std::size_t pixels, Map&& map) {
  const D8 d8;
  const std::size_t n = hn::Lanes(DF());
  std::size_t p = 0;
  for (; p + n <= pixels; p += n) {
    hn::Vec<D8> r8, g8, b8;
    hn::LoadInterleaved3(d8, src + 3 * p, r8, g8, b8);
    VF ro, go, bo;
    map(Widen(r8), Widen(g8), Widen(b8), ro, go, bo);
    hn::StoreInterleaved3(ClampTrunc(ro), ClampTrunc(go), ClampTrunc(bo), d8, dst + 3 * p);
  }
  return p;
}

std::size_t SaturationRgb(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t pixels,
                          float factor) {
  const DF df;
  const VF f = hn::Set(df, factor);
  const VF g = hn::Set(df, 1.0f - factor);
  const VF wr = hn::Set(df, 0.299f), wg = hn::Set(df, 0.587f), wb = hn::Set(df, 0.114f);
  const VF top = hn::Set(df, 255.0f);
  return ForPixelGroups(src, dst, pixels, [&](VF r, VF gr, VF b, VF& ro, VF& go, VF& bo) {
    const VF y = hn::Add(hn::Add(hn::Mul(r, wr), hn::Mul(gr, wg)), hn::Mul(b, wb));
    // y is never negative: truncation, then at most 255.
    const VF base = hn::Mul(hn::Min(hn::ConvertTo(df, hn::ConvertTo(DI(), y)), top), g);
    ro = hn::Add(base, hn::Mul(r, f));
    go = hn::Add(base, hn::Mul(gr, f));
    bo = hn::Add(base, hn::Mul(b, f));
  });
}

std::size_t HueRgb(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t pixels,
                   const float* weights) {
  const DF df;
  const VF a = hn::Set(df, weights[0]), b = hn::Set(df, weights[1]), e = hn::Set(df, weights[2]);
  return ForPixelGroups(src, dst, pixels, [&](VF r, VF g, VF bl, VF& ro, VF& go, VF& bo) {
    ro = hn::Add(hn::Add(hn::Mul(r, a), hn::Mul(g, b)), hn::Mul(bl, e));
    go = hn::Add(hn::Add(hn::Mul(r, e), hn::Mul(g, a)), hn::Mul(bl, b));
    bo = hn::Add(hn::Add(hn::Mul(r, b), hn::Mul(g, e)), hn::Mul(bl, a));
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::image_ops
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::image_ops {

HWY_EXPORT(SaturationRgb);
HWY_EXPORT(HueRgb);

void adjust_saturation_rgb(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor) {
  const std::size_t done = HWY_DYNAMIC_DISPATCH(SaturationRgb)(src.data(), dst.data(), src.size() / 3, factor);
  if (3 * done < src.size()) adjust_saturation_rgb_scalar(src.subspan(3 * done), dst.subspan(3 * done), factor);
}

void adjust_hue_rgb(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor) {
  // The rotation weights exactly as the scalar loop forms them.
  const float theta = factor * 6.2831855f;
  const float s = std::sin(theta);
  const float c = std::cos(theta);
  const float k = (1.0f - c) * 0.33333334f;
  const float t = s * 0.57735026f;
  const float weights[3] = {c + k, k - t, t + k};
  const std::size_t done = HWY_DYNAMIC_DISPATCH(HueRgb)(src.data(), dst.data(), src.size() / 3, weights);
  if (3 * done < src.size()) adjust_hue_rgb_scalar(src.subspan(3 * done), dst.subspan(3 * done), factor);
}

}  // namespace mivra::imgproc::image_ops
#endif  // HWY_ONCE
