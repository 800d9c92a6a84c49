// Vector paths of the channel-order and alpha conversions. Channel moves are
// blends of shifted loads or byte shuffles (below); compositing repeats the per-pixel float steps lane by
// lane (divide, multiply, subtract, multiply, add, round half away from zero),
// so its bytes equal the scalar definition.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/rgb_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/rgb.hpp"
#include "mivra/imgproc/simd/stream_store-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::rgb {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void SwapRBScalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  kernels::bgr_from_rgb_u8_scalar(src, dst, n);
}
void SwapRBScalar(const float* src, float* dst, std::size_t n) { kernels::bgr_from_rgb_f32_scalar(src, dst, n); }

// Swapping the outer channels moves element j of the interleaved run to j + 2,
// j or j - 2 as j % 3 is 2, 1 or 0, so an output vector is a blend of three
// shifted unaligned loads. A block of three vectors starts on a pixel, which
// fixes the per-lane choice of each of its vectors. This needs no shuffles and
// keeps the loop as fast as the memory: the (de)interleaving form spends about
// 30 shuffles per block. The loads reach two elements to each side of the
// block, so pixel 0 and the pixels after the last whole block go through the
// scalar definition. Vectors are capped at 256 bits: on AVX-512 every one of
// the three unaligned 64-byte loads crosses a cache line, and the 32-byte form
// runs 3-7 % faster both in L1 and at 1920x1080 (interleaved runs, both
// orders).
template <bool kStream, typename T>
void SwapRB(const T* HWY_RESTRICT src, T* HWY_RESTRICT dst, std::size_t n) {
  if (n == 0) return;
  SwapRBScalar(src, dst, 1);
  const hn::CappedTag<T, 32 / sizeof(T)> d;
  const std::size_t lanes = hn::Lanes(d);
  HWY_ALIGN T phase[3 * hn::MaxLanes(d)];
  for (std::size_t j = 0; j < 3 * lanes; ++j) phase[j] = static_cast<T>(j % 3);
  const auto zero = hn::Zero(d), two = hn::Set(d, T{2});
  const auto from_next0 = hn::Eq(hn::Load(d, phase), zero), from_prev0 = hn::Eq(hn::Load(d, phase), two);
  const auto from_next1 = hn::Eq(hn::Load(d, phase + lanes), zero);
  const auto from_prev1 = hn::Eq(hn::Load(d, phase + lanes), two);
  const auto from_next2 = hn::Eq(hn::Load(d, phase + 2 * lanes), zero);
  const auto from_prev2 = hn::Eq(hn::Load(d, phase + 2 * lanes), two);
  const auto blend = [&](const T* s, auto from_next, auto from_prev) {
    return hn::IfThenElse(from_next, hn::LoadU(d, s + 2), hn::IfThenElse(from_prev, hn::LoadU(d, s - 2), hn::LoadU(d, s)));
  };
  std::size_t e = 3;
  for (; e + 3 * lanes + 2 <= 3 * n; e += 3 * lanes) {
    const T* s = src + e;
    simd::HWY_NAMESPACE::StoreVec<kStream>(blend(s, from_next0, from_prev0), d, dst + e);
    simd::HWY_NAMESPACE::StoreVec<kStream>(blend(s + lanes, from_next1, from_prev1), d, dst + e + lanes);
    simd::HWY_NAMESPACE::StoreVec<kStream>(blend(s + 2 * lanes, from_next2, from_prev2), d, dst + e + 2 * lanes);
  }
  SwapRBScalar(src + e, dst + e, n - e / 3);
}

// Streamed: the block stores start one pixel in (pixel 0 is scalar).
template <typename T>
void SwapRBStreamed(const T* src, T* dst, std::size_t n) {
  const std::size_t vector_bytes = hn::Lanes(hn::CappedTag<T, 32 / sizeof(T)>()) * sizeof(T);
  const auto scalar = [](const T* s, T* t, std::size_t m) { SwapRBScalar(s, t, m); };
  simd::HWY_NAMESPACE::RunStreamed(src, dst, n, 3, 3, 1, vector_bytes, scalar, SwapRB<false, T>, SwapRB<true, T>);
}

void BgrFromRgbU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) { SwapRB<false>(src, dst, n); }
void BgrFromRgbF32(const float* src, float* dst, std::size_t n) { SwapRB<false>(src, dst, n); }
void BgrFromRgbU8Streamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) { SwapRBStreamed(src, dst, n); }
void BgrFromRgbF32Streamed(const float* src, float* dst, std::size_t n) { SwapRBStreamed(src, dst, n); }

// Channel moves between 3- and 4-byte pixels work on 128-bit blocks of four
// pixels, one byte shuffle each.
//
// Adding alpha takes at most two blocks per vector (a 256-bit vector also on
// AVX-512: byte shuffles stay inside 128-bit blocks, and one load cannot
// place four 12-byte groups into four 16-byte blocks). A vector loaded 4
// bytes before pixel i holds pixels i..i+3 at bytes 4..15 of its first block
// and i+4..i+7 at bytes 0..11 of its second. Pixels 0 and 1 go through the
// scalar definition (the load reaches 4 bytes back), and so do the pixels
// after the last whole vector.
template <bool kSwap, bool kStream>
void AddAlpha(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t n) {
  const auto scalar = kSwap ? kernels::bgra_from_rgb_u8_scalar : kernels::rgba_from_rgb_u8_scalar;
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::CappedTag<std::uint8_t, 32> d;
  const std::size_t lanes = hn::Lanes(d);
  constexpr std::uint8_t kO = 0x80;  // a zero byte, where alpha goes
  alignas(32) static constexpr std::uint8_t kIndex[2][32] = {
      {4, 5, 6, kO, 7, 8, 9, kO, 10, 11, 12, kO, 13, 14, 15, kO, 0, 1, 2, kO, 3, 4, 5, kO, 6, 7, 8, kO, 9, 10, 11, kO},
      {6, 5, 4, kO, 9, 8, 7, kO, 12, 11, 10, kO, 15, 14, 13, kO, 2, 1, 0, kO, 5, 4, 3, kO, 8, 7, 6, kO, 11, 10, 9, kO}};
  alignas(32) static constexpr std::uint8_t kAlpha[32] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255,
                                                          0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  const auto index = hn::Load(d, kIndex[kSwap ? 1 : 0]);
  const auto alpha = hn::Load(d, kAlpha);
  if (n >= 2) {
    scalar(src, dst, 2);
    for (i = 2; 3 * i + lanes <= 3 * n + 4; i += lanes / 4) {
      const auto v = hn::LoadU(d, src + 3 * i - 4);
      simd::HWY_NAMESPACE::StoreVec<kStream>(hn::Or(hn::TableLookupBytesOr0(v, index), alpha), d, dst + 4 * i);
    }
  }
#endif
  scalar(src + 3 * i, dst + 4 * i, n - i);
}
// Streamed: the vector stores start two pixels in (pixels 0 and 1 are scalar).
template <bool kSwap>
void AddAlphaStreamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  simd::HWY_NAMESPACE::RunStreamed(src, dst, n, 3, 4, 2, hn::Lanes(hn::CappedTag<std::uint8_t, 32>()),
                                   kSwap ? kernels::bgra_from_rgb_u8_scalar : kernels::rgba_from_rgb_u8_scalar,
                                   AddAlpha<kSwap, false>, AddAlpha<kSwap, true>);
}

void BgraFromRgbU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) { AddAlpha<true, false>(src, dst, n); }
void RgbaFromRgbU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) { AddAlpha<false, false>(src, dst, n); }
void BgraFromRgbU8Streamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  AddAlphaStreamed<true>(src, dst, n);
}
void RgbaFromRgbU8Streamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  AddAlphaStreamed<false>(src, dst, n);
}

// Dropping alpha: one byte shuffle packs the four pixels of each 128-bit
// block into its bytes 0..11; on wider vectors a 32-bit lane permute then
// closes the gaps, so that the vector's first 3/4 hold its pixels in order.
// The vector is stored whole and its last quarter written again by the next
// one, so the loop stops while a store would still reach past pixel n. One
// shuffle, one permute and one store per vector; a 16-byte store per block
// took 1.5x the time in L1 on AVX-512 (0.13 against 0.085 ns per pixel) and
// 1.15x at 1920x1080.
template <int kR, int kB>
std::size_t DropAlpha(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t n) {
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<std::uint8_t> d;
  const hn::Repartition<std::uint32_t, decltype(d)> d32;
  const std::size_t lanes = hn::Lanes(d);
  constexpr std::uint8_t kO = 0x80;
  alignas(16) static constexpr std::uint8_t kIndex[16] = {kR, 1, kB, 4 + kR, 5, 4 + kB, 8 + kR, 9, 8 + kB,
                                                          12 + kR, 13, 12 + kB, kO, kO, kO, kO};
  // Pixel words first (word 4b + 3 of block b is spare), then the spares.
  alignas(64) static constexpr std::uint32_t kGather16[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15};
  alignas(32) static constexpr std::uint32_t kGather8[8] = {0, 1, 2, 4, 5, 6, 3, 7};
  const auto index = hn::LoadDup128(d, kIndex);
  for (; 4 * i + lanes <= 4 * n && 3 * i + lanes <= 3 * n; i += lanes / 4) {
    auto v = hn::TableLookupBytes(hn::LoadU(d, src + 4 * i), index);
    if constexpr (hn::MaxLanes(d) > 16) {
      const auto gather = hn::SetTableIndices(d32, hn::MaxLanes(d) == 64 ? kGather16 : kGather8);
      v = hn::BitCast(d, hn::TableLookupLanes(hn::BitCast(d32, v), gather));
    }
    hn::StoreU(v, d, dst + 3 * i);
  }
#endif
  return i;
}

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
    i = DropAlpha<kR, kB>(src, dst, n);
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
HWY_EXPORT(BgrFromRgbU8Streamed);
HWY_EXPORT(BgrFromRgbF32);
HWY_EXPORT(BgrFromRgbF32Streamed);
HWY_EXPORT(BgraFromRgbU8);
HWY_EXPORT(BgraFromRgbU8Streamed);
HWY_EXPORT(RgbaFromRgbU8);
HWY_EXPORT(RgbaFromRgbU8Streamed);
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
void bgr_from_rgb_u8_streamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(BgrFromRgbU8Streamed)(src, dst, n);
}
void bgr_from_rgb_f32_streamed(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(BgrFromRgbF32Streamed)(src, dst, n);
}
void bgra_from_rgb_u8_streamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(BgraFromRgbU8Streamed)(src, dst, n);
}
void rgba_from_rgb_u8_streamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbaFromRgbU8Streamed)(src, dst, n);
}
void rgb_from_rgba_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background) {
  HWY_DYNAMIC_DISPATCH(RgbFromRgbaU8)(src, dst, n, background);
}
void rgb_from_bgra_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background) {
  HWY_DYNAMIC_DISPATCH(RgbFromBgraU8)(src, dst, n, background);
}

}  // namespace mivra::imgproc::color::rgb::kernels
#endif  // HWY_ONCE
