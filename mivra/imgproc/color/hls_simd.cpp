// Vector paths of RGB <-> HLS: the per-pixel steps lane by lane, with every
// branch computed and selected by masks.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/hls_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/hls.hpp"
#include "mivra/imgproc/color/hue_inl.hpp"
#include "mivra/imgproc/color/interleave-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::hls {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void HlsFromRgb(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto k255 = hn::Set(d, 255.0f), half = hn::Set(d, 0.5f), two = hn::Set(d, 2.0f);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d)> R, G, B;
    color::HWY_NAMESPACE::LoadRgb(d, src + 3 * i, R, G, B);
    const auto e = hue::HWY_NAMESPACE::ExtremesOf(d, R, G, B);
    const auto gray = hn::Eq(e.delta, hn::Zero(d));
    const auto sum = hn::Add(e.max, e.min);
    const auto l = hn::Mul(sum, half);
    const auto den = hn::IfThenElse(hn::Le(l, half), sum, hn::Sub(two, sum));
    const auto s = hn::IfThenZeroElse(gray, hn::Div(e.delta, den));
    const auto h = hue::HWY_NAMESPACE::HueOf(d, e);  // 0 where delta is 0
    color::HWY_NAMESPACE::StoreRgb(h, hn::Mul(l, k255), hn::Mul(s, k255), d, dst + 3 * i);
  }
  kernels::hls_from_rgb_f32_scalar(src + 3 * i, dst + 3 * i, n - i);
}

// One channel at hue fraction t. kBelow / kAbove: whether t may lie below 0 /
// above 1 and needs wrapping (the wrap is the identity otherwise).
template <bool kBelow, bool kAbove, class D, class V = hn::Vec<D>>
HWY_INLINE V Channel(D d, V t, V p, V q, V q_minus_p) {
  const auto one = hn::Set(d, 1.0f), zero = hn::Zero(d);
  if constexpr (kBelow) t = hn::IfThenElse(hn::Lt(t, zero), hn::Add(t, one), t);
  if constexpr (kAbove) t = hn::IfThenElse(hn::Gt(t, one), hn::Sub(t, one), t);
  const auto six = hn::Set(d, 6.0f), k2_3 = hn::Set(d, hue::k2Over3);
  const auto rise = hn::Add(p, hn::Mul(t, hn::Mul(q_minus_p, six)));
  const auto fall = hn::Add(p, hn::Mul(hn::Mul(hn::Sub(k2_3, t), q_minus_p), six));
  return hn::IfThenElse(hn::Lt(t, hn::Set(d, hue::k1Over6)), rise,
                        hn::IfThenElse(hn::Lt(t, hn::Set(d, 0.5f)), q, hn::IfThenElse(hn::Lt(t, k2_3), fall, p)));
}

void RgbFromHls(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto k255 = hn::Set(d, 255.0f), one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
  const auto third = hn::Set(d, hue::k1Over3), minus_third = hn::Set(d, -hue::k1Over3);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d)> H, L, S;
    color::HWY_NAMESPACE::LoadRgb(d, src + 3 * i, H, L, S);
    const auto l = hn::Mul(L, hn::Set(d, hue::k1Over255));
    const auto s = hn::Mul(S, hn::Set(d, hue::k1Over255));
    const auto t0 = hn::Div(hn::Mul(H, hn::Set(d, hue::k360Over255)), hn::Set(d, 360.0f));
    const auto q = hn::IfThenElse(hn::Lt(l, half), hn::Mul(l, hn::Add(s, one)), hn::Sub(hn::Add(l, s), hn::Mul(l, s)));
    const auto p = hn::Sub(hn::Add(l, l), q);
    const auto qp = hn::Sub(q, p);
    const auto gray_mask = hn::Eq(s, hn::Zero(d));
    hn::Vec<decltype(d)> r, g, b;
    if (hn::AllTrue(d, hn::And(hn::Ge(t0, hn::Zero(d)), hn::Le(t0, one)))) {
      // Every lane's t0 in 0..1 (all in-range hues): t0 + 1/3 >= 1/3 is never
      // below 0, t0 needs no wrap, and t0 - 1/3 <= 2/3 is never above 1, not
      // even after adding 1 to a negative one. Skipping those tests changes
      // nothing.
      r = Channel<false, true>(d, hn::Add(t0, third), p, q, qp);
      g = Channel<false, false>(d, t0, p, q, qp);
      b = Channel<true, false>(d, hn::Add(t0, minus_third), p, q, qp);
    } else {
      r = Channel<true, true>(d, hn::Add(t0, third), p, q, qp);
      g = Channel<true, true>(d, t0, p, q, qp);
      b = Channel<true, true>(d, hn::Add(t0, minus_third), p, q, qp);
    }
    r = hn::IfThenElse(gray_mask, l, r);
    g = hn::IfThenElse(gray_mask, l, g);
    b = hn::IfThenElse(gray_mask, l, b);
    color::HWY_NAMESPACE::StoreRgb(hn::Mul(r, k255), hn::Mul(g, k255), hn::Mul(b, k255), d, dst + 3 * i);
  }
  kernels::rgb_from_hls_f32_scalar(src + 3 * i, dst + 3 * i, n - i);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::hls
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::hls::kernels {

HWY_EXPORT(HlsFromRgb);
HWY_EXPORT(RgbFromHls);

void hls_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(HlsFromRgb)(src, dst, n);
}
void rgb_from_hls_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromHls)(src, dst, n);
}

}  // namespace mivra::imgproc::color::hls::kernels
#endif  // HWY_ONCE
