// Vector paths of RGB <-> HSV: the per-pixel steps lane by lane, with every
// branch computed and selected by masks. The inverse works two vectors of
// pixels side by side (ForBlockPairs); the forward one, bound by its two
// divisions, gains nothing from that.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further target, so this path has to
// keep naming this very file.
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/hsv_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/hsv.hpp"
#include "mivra/imgproc/color/hue_inl.hpp"
#include "mivra/imgproc/color/interleave-inl.h"
#include "mivra/imgproc/simd/stream_store-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::hsv {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Whole vectors go through the loop and the remaining pixels through the scalar kernel: with 8
// lanes and n = 21, 16 pixels are vectorised and 5 are not. An n below one vector, zero included,
// goes entirely to the scalar call.
template <bool kStream>
void HsvFromRgbRun(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto k255 = hn::Set(d, 255.0f);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d)> R, G, B;
    color::HWY_NAMESPACE::LoadRgb(d, src + 3 * i, R, G, B);
    const auto e = hue::HWY_NAMESPACE::ExtremesOf(d, R, G, B);
    const auto h = hue::HWY_NAMESPACE::HueOf(d, e);
    // A black pixel divides 0 by 0, and the mask replaces that NaN with saturation 0. Otherwise,
    // max 0.8 and delta 0.2 give 0.25 * 255 = 63.75.
    const auto s = hn::IfThenZeroElse(hn::Eq(e.max, hn::Zero(d)), hn::Mul(hn::Div(e.delta, e.max), k255));
    color::HWY_NAMESPACE::StoreRgb<kStream>(h, s, hn::Mul(e.max, k255), d, dst + 3 * i);
  }
  kernels::hsv_from_rgb_f32_scalar(src + 3 * i, dst + 3 * i, n - i);
}

template <bool kStream>
void RgbFromHsvRun(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<float> d;
  using V = hn::Vec<decltype(d)>;
  const auto k255 = hn::Set(d, 255.0f), one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
  const auto zero = hn::Zero(d);
  const auto s1 = hn::Set(d, 1.0f), s2 = hn::Set(d, 2.0f), s3 = hn::Set(d, 3.0f), s4 = hn::Set(d, 4.0f);
  const std::size_t lanes = hn::Lanes(d);
  // The return value counts whole-vector pixels only: with 8 lanes and n = 45, two pairs cover 32,
  // a single vector brings it to 40, and 5 are left for the tail.
  const std::size_t done = color::HWY_NAMESPACE::ForBlockPairs(d, src, dst, n, [&](auto blocks, const float* src_k,
                                                                                  float* dst_k) {
    // The count travels in the argument's type, so it is a constant here and can size the arrays
    // below.
    constexpr std::size_t K = blocks;
    V H[K], S[K], value[K], h6[K], c[K], m[K], x[K], sector[K];
    for (std::size_t k = 0; k < K; ++k) color::HWY_NAMESPACE::LoadRgb(d, src_k + 3 * k * lanes, H[k], S[k], value[k]);
    for (std::size_t k = 0; k < K; ++k) {
      // H of 0..255 becomes 0..6, one unit per 60-degree sector. H = 255 lands on about 6, where x
      // is about 0 and the last pattern gives red again, matching H = 0.
      h6[k] = hn::Mul(H[k], hn::Set(d, hue::k6Over255));
      const auto s = hn::Mul(S[k], hn::Set(d, hue::k1Over255));
      const auto v = hn::Mul(value[k], hn::Set(d, hue::k1Over255));
      c[k] = hn::Mul(s, v);
      m[k] = hn::Sub(v, c[k]);
    }
    for (std::size_t k = 0; k < K; ++k) {
      // Takes h6 modulo 2 without fmod: h6 = 3.5 gives f = 1, t = 3.5 - 2 - 1 = 0.5 and x = c *
      // 0.5. Floor, unlike truncation, keeps the remainder in 0..2 for negative hues too.
      const auto f = hn::Floor(hn::Mul(h6[k], half));
      const auto t = hn::Sub(hn::Sub(h6[k], hn::Add(f, f)), one);
      x[k] = hn::Mul(c[k], hn::Sub(one, hn::Abs(t)));
      sector[k] = hn::Floor(h6[k]);
    }
    for (std::size_t k = 0; k < K; ++k) {
      // Sector as a float: 0..4 select their patterns and anything else (5, 6,
      // negative) the last one, as the integer switch does; a NaN sector
      // saturates to 0 there, so it takes the first pattern.
      const auto sk = sector[k];
      const auto k0 = hn::Or(hn::Eq(sk, zero), hn::IsNaN(sk)), k1 = hn::Eq(sk, s1), k2 = hn::Eq(sk, s2),
                 k3 = hn::Eq(sk, s3), k4 = hn::Eq(sk, s4);
      // The three selects together give (r, g, b) as (c, x, 0), (x, c, 0), (0, c, x), (0, x, c),
      // (x, 0, c) for sectors 0 to 4, and (c, 0, x) for the rest. Red's c and green's 0 are the
      // fall-through values, so no mask for the last pattern is needed.
      const auto r = hn::IfThenElse(hn::Or(k1, k4), x[k], hn::IfThenZeroElse(hn::Or(k2, k3), c[k]));
      const auto g = hn::IfThenElse(hn::Or(k0, k3), x[k], hn::IfThenElseZero(hn::Or(k1, k2), c[k]));
      const auto b = hn::IfThenZeroElse(hn::Or(k0, k1), hn::IfThenElse(hn::Or(k3, k4), c[k], x[k]));
      // Adding m lifts the channel holding c to v and the one holding 0 to v - c.
      color::HWY_NAMESPACE::StoreRgb<kStream>(hn::Mul(hn::Add(r, m[k]), k255), hn::Mul(hn::Add(g, m[k]), k255),
                                     hn::Mul(hn::Add(b, m[k]), k255), d, dst_k + 3 * k * lanes);
    }
  });
  kernels::rgb_from_hsv_f32_scalar(src + 3 * done, dst + 3 * done, n - done);
}

void HsvFromRgb(const float* src, float* dst, std::size_t n) { HsvFromRgbRun<false>(src, dst, n); }
void HsvFromRgbStreamed(const float* src, float* dst, std::size_t n) {
  // Vector width differs per target, so the byte count is computed inside the per-target code; the
  // streaming stores need dst aligned to it.
  const std::size_t vector_bytes = hn::Lanes(hn::ScalableTag<float>()) * sizeof(float);
  simd::HWY_NAMESPACE::RunStreamed(src, dst, n, 3, 3, 0, vector_bytes, kernels::hsv_from_rgb_f32_scalar,
                                   HsvFromRgbRun<false>, HsvFromRgbRun<true>);
}

void RgbFromHsv(const float* src, float* dst, std::size_t n) { RgbFromHsvRun<false>(src, dst, n); }
void RgbFromHsvStreamed(const float* src, float* dst, std::size_t n) {
  const std::size_t vector_bytes = hn::Lanes(hn::ScalableTag<float>()) * sizeof(float);
  simd::HWY_NAMESPACE::RunStreamed(src, dst, n, 3, 3, 0, vector_bytes, kernels::rgb_from_hsv_f32_scalar,
                                   RgbFromHsvRun<false>, RgbFromHsvRun<true>);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::hsv
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::hsv::kernels {

// The export tables hold one pointer per compiled target, so they belong in the section that is
// compiled once.
HWY_EXPORT(HsvFromRgb);
HWY_EXPORT(HsvFromRgbStreamed);
HWY_EXPORT(RgbFromHsv);
HWY_EXPORT(RgbFromHsvStreamed);

void hsv_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n) {
  // The target is chosen at run time from what the CPU supports.
  HWY_DYNAMIC_DISPATCH(HsvFromRgb)(src, dst, n);
}
void rgb_from_hsv_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromHsv)(src, dst, n);
}

void hsv_from_rgb_f32_streamed(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(HsvFromRgbStreamed)(src, dst, n);
}
void rgb_from_hsv_f32_streamed(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromHsvStreamed)(src, dst, n);
}

}  // namespace mivra::imgproc::color::hsv::kernels
#endif  // HWY_ONCE
