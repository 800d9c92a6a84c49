// Vector paths of the channel-order and alpha conversions. Channel moves are
// plain (de)interleaving; compositing repeats the per-pixel float steps lane by
// lane (divide, multiply, subtract, multiply, add, round half away from zero),
// so its bytes equal the scalar definition.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/rgb_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/rgb.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::rgb {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <typename T>
void SwapRB(const T* HWY_RESTRICT src, T* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<T> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d)> c0, c1, c2;
    hn::LoadInterleaved3(d, src + 3 * i, c0, c1, c2);
    hn::StoreInterleaved3(c2, c1, c0, d, dst + 3 * i);
  }
  for (; i < n; ++i) {
    const T c0 = src[3 * i], c1 = src[3 * i + 1], c2 = src[3 * i + 2];
    dst[3 * i] = c2, dst[3 * i + 1] = c1, dst[3 * i + 2] = c0;
  }
}

void BgrFromRgbU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) { SwapRB(src, dst, n); }
void BgrFromRgbF32(const float* src, float* dst, std::size_t n) { SwapRB(src, dst, n); }

template <bool kSwap>
void AddAlpha(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto opaque = hn::Set(d, 255);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d)> r, g, b;
    hn::LoadInterleaved3(d, src + 3 * i, r, g, b);
    if constexpr (kSwap) {
      hn::StoreInterleaved4(b, g, r, opaque, d, dst + 4 * i);
    } else {
      hn::StoreInterleaved4(r, g, b, opaque, d, dst + 4 * i);
    }
  }
  if constexpr (kSwap) {
    kernels::bgra_from_rgb_u8_scalar(src + 3 * i, dst + 4 * i, n - i);
  } else {
    kernels::rgba_from_rgb_u8_scalar(src + 3 * i, dst + 4 * i, n - i);
  }
}

void BgraFromRgbU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) { AddAlpha<true>(src, dst, n); }
void RgbaFromRgbU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) { AddAlpha<false>(src, dst, n); }

// Composites `lanes8` pixels whose channels sit in the byte arrays x[3] and
// alpha, writing the results back over x. Works a float vector at a time.
template <class D8>
HWY_INLINE void CompositeBlock(D8 d8, std::uint8_t* HWY_RESTRICT x[3], const std::uint8_t* HWY_RESTRICT alpha,
                               const Background& bg) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::uint8_t, decltype(df)> dq;
  const hn::RebindToSigned<decltype(df)> di;
  const std::size_t lanes8 = hn::Lanes(d8), lanesf = hn::Lanes(df);
  const auto one = hn::Set(df, 1.0f), half = hn::Set(df, 0.5f), k255 = hn::Set(df, 255.0f);
  const auto max_u8 = hn::Set(di, 255);
  for (std::size_t q = 0; q < lanes8; q += lanesf) {
    const auto a = hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(dq, alpha + q))), k255);
    const auto rest = hn::Sub(one, a);
    for (int c = 0; c < 3; ++c) {
      const auto v8 = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(dq, x[c] + q)));
      const auto v = hn::Add(hn::Mul(a, v8), hn::Mul(rest, hn::Set(df, static_cast<float>(bg[c]))));
      // v >= 0: round half away from zero is trunc(v) + (frac >= 0.5); v - trunc(v) is exact.
      const auto t = hn::Trunc(v);
      const auto r = hn::IfThenElse(hn::Ge(hn::Sub(v, t), half), hn::Add(t, one), t);
      const auto y = hn::Min(hn::ConvertTo(di, r), max_u8);
      hn::StoreU(hn::DemoteTo(dq, y), dq, x[c] + q);
    }
  }
}

template <int kR, int kB>
void RemoveAlpha(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t n,
                 const Background* background) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  if (background == nullptr) {
    for (; i + lanes <= n; i += lanes) {
      hn::Vec<decltype(d)> c0, c1, c2, a;
      hn::LoadInterleaved4(d, src + 4 * i, c0, c1, c2, a);
      if constexpr (kR == 0) {
        hn::StoreInterleaved3(c0, c1, c2, d, dst + 3 * i);
      } else {
        hn::StoreInterleaved3(c2, c1, c0, d, dst + 3 * i);
      }
    }
  } else {
    HWY_ALIGN std::uint8_t buf[4][HWY_MAX_BYTES];
    std::uint8_t* x[3] = {buf[0], buf[1], buf[2]};
    for (; i + lanes <= n; i += lanes) {
      hn::Vec<decltype(d)> c0, c1, c2, a;
      hn::LoadInterleaved4(d, src + 4 * i, c0, c1, c2, a);
      hn::Store(kR == 0 ? c0 : c2, d, buf[0]);
      hn::Store(c1, d, buf[1]);
      hn::Store(kR == 0 ? c2 : c0, d, buf[2]);
      hn::Store(a, d, buf[3]);
      CompositeBlock(d, x, buf[3], *background);
      hn::StoreInterleaved3(hn::Load(d, buf[0]), hn::Load(d, buf[1]), hn::Load(d, buf[2]), d, dst + 3 * i);
    }
  }
  if constexpr (kR == 0) {
    kernels::rgb_from_rgba_u8_scalar(src + 4 * i, dst + 3 * i, n - i, background);
  } else {
    kernels::rgb_from_bgra_u8_scalar(src + 4 * i, dst + 3 * i, n - i, background);
  }
}

void RgbFromRgbaU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* bg) {
  RemoveAlpha<0, 2>(src, dst, n, bg);
}
void RgbFromBgraU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* bg) {
  RemoveAlpha<2, 0>(src, dst, n, bg);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::rgb
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::rgb::kernels {

HWY_EXPORT(BgrFromRgbU8);
HWY_EXPORT(BgrFromRgbF32);
HWY_EXPORT(BgraFromRgbU8);
HWY_EXPORT(RgbaFromRgbU8);
HWY_EXPORT(RgbFromRgbaU8);
HWY_EXPORT(RgbFromBgraU8);

void bgr_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(BgrFromRgbU8)(src, dst, n);
}
void bgr_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(BgrFromRgbF32)(src, dst, n);
}
void bgra_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(BgraFromRgbU8)(src, dst, n);
}
void rgba_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbaFromRgbU8)(src, dst, n);
}
void rgb_from_rgba_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background) {
  HWY_DYNAMIC_DISPATCH(RgbFromRgbaU8)(src, dst, n, background);
}
void rgb_from_bgra_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background) {
  HWY_DYNAMIC_DISPATCH(RgbFromBgraU8)(src, dst, n, background);
}

}  // namespace mivra::imgproc::color::rgb::kernels
#endif  // HWY_ONCE
