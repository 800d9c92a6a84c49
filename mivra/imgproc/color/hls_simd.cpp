// Vector paths of RGB <-> HLS: the per-pixel steps lane by lane, with every
// branch computed and selected by masks, two vectors of pixels side by side
// (ForBlockPairs for the forward conversion, a pipelined loop of its own for
// the inverse).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/hls_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/hls.hpp"
#include "mivra/imgproc/color/hue_inl.hpp"
#include "mivra/imgproc/color/interleave-inl.h"
#include "mivra/imgproc/simd/stream_store-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::hls {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <bool kStream>
void HlsFromRgbRun(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<float> d;
  using V = hn::Vec<decltype(d)>;
  const auto k255 = hn::Set(d, 255.0f), half = hn::Set(d, 0.5f), two = hn::Set(d, 2.0f);
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t done = color::HWY_NAMESPACE::ForBlockPairs(d, src, dst, n, [&](auto blocks, const float* s, float* t) {
    constexpr std::size_t K = blocks;
    hue::HWY_NAMESPACE::ExtremesV<hn::ScalableTag<float>> e[K];
    V h[K], l[K], sat[K];
    for (std::size_t k = 0; k < K; ++k) {
      V R, G, B;
      color::HWY_NAMESPACE::LoadRgb(d, s + 3 * k * lanes, R, G, B);
      e[k] = hue::HWY_NAMESPACE::ExtremesOf(d, R, G, B);
    }
    for (std::size_t k = 0; k < K; ++k) {
      const auto sum = hn::Add(e[k].max, e[k].min);
      l[k] = hn::Mul(sum, half);
      const auto den = hn::IfThenElse(hn::Le(l[k], half), sum, hn::Sub(two, sum));
      sat[k] = hn::IfThenZeroElse(hn::Eq(e[k].delta, hn::Zero(d)), hn::Div(e[k].delta, den));
    }
    for (std::size_t k = 0; k < K; ++k) h[k] = hue::HWY_NAMESPACE::HueOf(d, e[k]);  // 0 where delta is 0
    for (std::size_t k = 0; k < K; ++k) {
      color::HWY_NAMESPACE::StoreRgb<kStream>(h[k], hn::Mul(l[k], k255), hn::Mul(sat[k], k255), d, t + 3 * k * lanes);
    }
  });
  kernels::hls_from_rgb_f32_scalar(src + 3 * done, dst + 3 * done, n - done);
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

// The inverse runs its own loop over pairs of vectors, pipelined: the loads
// and first steps of a pair (up to t0, whose division is the longest latency)
// run one iteration ahead of its channels, and its stores one iteration
// behind, so each iteration works on three pairs at different stages. Every
// pixel takes the same steps in the same order; only independent pixels are
// interleaved differently. (In cache on Zen 4: 0.84 -> 0.75 ns per pixel.)
template <bool kStream>
void RgbFromHlsRun(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<float> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  using V = hn::Vec<decltype(d)>;
  const auto k255 = hn::Set(d, 255.0f), one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f), zero = hn::Zero(d);
  const auto third = hn::Set(d, hue::k1Over3), minus_third = hn::Set(d, -hue::k1Over3);
  const std::size_t lanes = hn::Lanes(d);
  struct Loaded {  // one vector of pixels after its first steps
    V t0, l, s;
  };
  struct Rgb {  // one vector of pixels ready to store
    V r, g, b;
  };
  const auto load = [&](const float* src_k) {
    V H, L, S;
    color::HWY_NAMESPACE::LoadRgb(d, src_k, H, L, S);
    return Loaded{hn::Div(hn::Mul(H, hn::Set(d, hue::k360Over255)), hn::Set(d, 360.0f)),
                  hn::Mul(L, hn::Set(d, hue::k1Over255)), hn::Mul(S, hn::Set(d, hue::k1Over255))};
  };
  const auto store = [&](const Rgb& c, float* dst_k) {
    color::HWY_NAMESPACE::StoreRgb<kStream>(c.r, c.g, c.b, d, dst_k);
  };
  // K vectors worked side by side (see ForBlockPairs).
  const auto convert = [&](auto blocks, const Loaded* in, Rgb* out) {
    constexpr std::size_t K = blocks;
    V q[K], p[K], qp[K], r[K], g[K], b[K];
    // t0 in +0..1 is its bit pattern, as an unsigned integer, at most that of
    // 1: -0, negatives and NaN lie above. One compare for all K vectors.
    auto t0_bits = hn::BitCast(du, in[0].t0);
    for (std::size_t k = 1; k < K; ++k) t0_bits = hn::Max(t0_bits, hn::BitCast(du, in[k].t0));
    const auto in_range = hn::Lt(t0_bits, hn::Set(du, 0x3F800001u));
    for (std::size_t k = 0; k < K; ++k) {
      const V l = in[k].l, s = in[k].s;
      q[k] = hn::IfThenElse(hn::Lt(l, half), hn::Mul(l, hn::Add(s, one)), hn::Sub(hn::Add(l, s), hn::Mul(l, s)));
      p[k] = hn::Sub(hn::Add(l, l), q[k]);
      qp[k] = hn::Sub(q[k], p[k]);
    }
    // Gray pixels (s == 0) take l in every channel. They are rare in colour
    // images: the common steps below also require that no lane of the K
    // vectors is gray, and skip the selects.
    auto gray = hn::Eq(in[0].s, zero);
    for (std::size_t k = 1; k < K; ++k) gray = hn::Or(gray, hn::Eq(in[k].s, zero));
    if (hn::AllTrue(d, hn::AndNot(gray, hn::RebindMask(d, in_range)))) {
      // Every lane's t0 in 0..1 (all in-range hues): t0 + 1/3 >= 1/3 is never
      // below 0, t0 needs no wrap, and t0 - 1/3 <= 2/3 is never above 1, not
      // even after adding 1 to a negative one. Skipping those tests changes
      // nothing.
      for (std::size_t k = 0; k < K; ++k) {
        r[k] = Channel<false, true>(d, hn::Add(in[k].t0, third), p[k], q[k], qp[k]);
        g[k] = Channel<false, false>(d, in[k].t0, p[k], q[k], qp[k]);
        b[k] = Channel<true, false>(d, hn::Add(in[k].t0, minus_third), p[k], q[k], qp[k]);
        out[k] = Rgb{hn::Mul(r[k], k255), hn::Mul(g[k], k255), hn::Mul(b[k], k255)};
      }
    } else {
      for (std::size_t k = 0; k < K; ++k) {
        r[k] = Channel<true, true>(d, hn::Add(in[k].t0, third), p[k], q[k], qp[k]);
        g[k] = Channel<true, true>(d, in[k].t0, p[k], q[k], qp[k]);
        b[k] = Channel<true, true>(d, hn::Add(in[k].t0, minus_third), p[k], q[k], qp[k]);
      }
      for (std::size_t k = 0; k < K; ++k) {
        const V l = in[k].l;
        const auto gray_k = hn::Eq(in[k].s, zero);
        out[k] = Rgb{hn::Mul(hn::IfThenElse(gray_k, l, r[k]), k255), hn::Mul(hn::IfThenElse(gray_k, l, g[k]), k255),
                     hn::Mul(hn::IfThenElse(gray_k, l, b[k]), k255)};
      }
    }
  };
  constexpr std::integral_constant<std::size_t, 2> kPair;
  constexpr std::integral_constant<std::size_t, 1> kSingle;
  std::size_t i = 0;  // the pair being converted starts at pixel i
  if (n >= 2 * lanes) {
    Loaded next[2] = {load(src), load(src + 3 * lanes)};
    Rgb done[2] = {};  // stored from the second iteration on
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
      const Loaded cur[2] = {next[0], next[1]};
      if (i + 4 * lanes <= n) {
        next[0] = load(src + 3 * (i + 2 * lanes));
        next[1] = load(src + 3 * (i + 3 * lanes));
      }
      if (i != 0) {
        store(done[0], dst + 3 * (i - 2 * lanes));
        store(done[1], dst + 3 * (i - lanes));
      }
      convert(kPair, cur, done);
    }
    store(done[0], dst + 3 * (i - 2 * lanes));
    store(done[1], dst + 3 * (i - lanes));
  }
  for (; i + lanes <= n; i += lanes) {
    const Loaded cur[1] = {load(src + 3 * i)};
    Rgb out[1];
    convert(kSingle, cur, out);
    store(out[0], dst + 3 * i);
  }
  kernels::rgb_from_hls_f32_scalar(src + 3 * i, dst + 3 * i, n - i);
}

void HlsFromRgb(const float* src, float* dst, std::size_t n) { HlsFromRgbRun<false>(src, dst, n); }
void HlsFromRgbStreamed(const float* src, float* dst, std::size_t n) {
  const std::size_t vector_bytes = hn::Lanes(hn::ScalableTag<float>()) * sizeof(float);
  simd::HWY_NAMESPACE::RunStreamed(src, dst, n, 3, 3, 0, vector_bytes, kernels::hls_from_rgb_f32_scalar,
                                   HlsFromRgbRun<false>, HlsFromRgbRun<true>);
}

void RgbFromHls(const float* src, float* dst, std::size_t n) { RgbFromHlsRun<false>(src, dst, n); }
void RgbFromHlsStreamed(const float* src, float* dst, std::size_t n) {
  const std::size_t vector_bytes = hn::Lanes(hn::ScalableTag<float>()) * sizeof(float);
  simd::HWY_NAMESPACE::RunStreamed(src, dst, n, 3, 3, 0, vector_bytes, kernels::rgb_from_hls_f32_scalar,
                                   RgbFromHlsRun<false>, RgbFromHlsRun<true>);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::hls
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::hls::kernels {

HWY_EXPORT(HlsFromRgb);
HWY_EXPORT(HlsFromRgbStreamed);
HWY_EXPORT(RgbFromHls);
HWY_EXPORT(RgbFromHlsStreamed);

void hls_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(HlsFromRgb)(src, dst, n);
}
void rgb_from_hls_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromHls)(src, dst, n);
}

void hls_from_rgb_f32_streamed(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(HlsFromRgbStreamed)(src, dst, n);
}
void rgb_from_hls_f32_streamed(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromHlsStreamed)(src, dst, n);
}

}  // namespace mivra::imgproc::color::hls::kernels
#endif  // HWY_ONCE
