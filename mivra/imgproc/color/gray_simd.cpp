// Vector paths of the gray conversions.
//
// 8-bit gray is exactly the Q14 formula Y = (4899 R + 9617 G + 1868 B + 8192)
// >> 14, computed in 16-bit lanes with the weights split as w = 128 wh + wl
// (both below 128):
//   A = 38 R + 75 G + 14 B                <= 127 * 255
//   L = 35 R + 17 G + 76 B + 8192         <= 40832 (unsigned 16-bit)
//   Y = (128 A + L) >> 14 = (A + (L >> 7)) >> 7
// since 128 A is a multiple of 128. On x86 the sums come from the unsigned x
// signed byte-pair multiply-add (pmaddubsw) on (R, G) and (B, 128) pairs, where
// 128 * 64 supplies the 8192; other targets multiply widened lanes.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/gray_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/interleave-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::gray {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

static_assert(38 * 128 + 35 == 4899 && 75 * 128 + 17 == 9617 && 14 * 128 + 76 == 1868 && 64 * 128 == 8192);

// Whether this target has the byte-pair multiply-add (set per target pass).
#undef MIVRA_GRAY_PAIR_MADD
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
#define MIVRA_GRAY_PAIR_MADD 1
#else
#define MIVRA_GRAY_PAIR_MADD 0
#endif

#if MIVRA_GRAY_PAIR_MADD

// Per 16-bit lane: u0 * s0 + u1 * s1 of its two unsigned and two signed bytes
// (no sum here comes near the saturation bound).
HWY_INLINE __m128i PairMadd(__m128i u, __m128i s) { return _mm_maddubs_epi16(u, s); }
// Narrows two vectors of 16-bit lanes (each <= 255) to bytes, 128-bit block by
// block: block i of the result is block i of lo, then block i of hi.
HWY_INLINE __m128i PackBlocks(__m128i lo, __m128i hi) { return _mm_packus_epi16(lo, hi); }
#if HWY_TARGET != HWY_SSE4
HWY_INLINE __m256i PairMadd(__m256i u, __m256i s) { return _mm256_maddubs_epi16(u, s); }
HWY_INLINE __m256i PackBlocks(__m256i lo, __m256i hi) { return _mm256_packus_epi16(lo, hi); }
#endif
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
HWY_INLINE __m512i PairMadd(__m512i u, __m512i s) { return _mm512_maddubs_epi16(u, s); }
HWY_INLINE __m512i PackBlocks(__m512i lo, __m512i hi) { return _mm512_packus_epi16(lo, hi); }
#endif

// Gray of the pixels whose bytes are interleaved as (R, G) in `rg` and (B, 128)
// in `b1`, 16-bit lanes.
template <class D8, class V8 = hn::Vec<D8>>
HWY_INLINE hn::Vec<hn::Repartition<std::uint16_t, D8>> GrayOfPairs(D8 d8, V8 rg, V8 b1) {
  const hn::Repartition<std::uint16_t, D8> d16;
  using V16 = hn::Vec<decltype(d16)>;
  const auto weights = [&](std::uint16_t first, std::uint16_t second) {
    return hn::BitCast(d8, hn::Set(d16, std::uint16_t(first | second << 8)));
  };
  const V16 a = hn::Add(V16{PairMadd(rg.raw, weights(38, 75).raw)}, V16{PairMadd(b1.raw, weights(14, 0).raw)});
  const V16 l = hn::Add(V16{PairMadd(rg.raw, weights(35, 17).raw)}, V16{PairMadd(b1.raw, weights(76, 64).raw)});
  return hn::ShiftRight<7>(hn::Add(a, hn::ShiftRight<7>(l)));
}

#else

template <class D16, class V16 = hn::Vec<D16>>
HWY_INLINE V16 GrayQ14(D16 d16, V16 r, V16 g, V16 b) {
  const auto a = hn::Add(hn::Add(hn::Mul(r, hn::Set(d16, 38)), hn::Mul(g, hn::Set(d16, 75))), hn::Mul(b, hn::Set(d16, 14)));
  const auto l = hn::Add(hn::Add(hn::Add(hn::Mul(r, hn::Set(d16, 35)), hn::Mul(g, hn::Set(d16, 17))),
                                 hn::Mul(b, hn::Set(d16, 76))),
                         hn::Set(d16, 8192));
  return hn::ShiftRight<7>(hn::Add(a, hn::ShiftRight<7>(l)));
}

#endif

void GrayFromRgbU8(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t n) {
  std::size_t i = 0;
#if MIVRA_GRAY_PAIR_MADD
  const hn::ScalableTag<std::uint8_t> d8;
  const auto k128 = hn::Set(d8, 128);
  const std::size_t lanes = hn::Lanes(d8);
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d8)> r, g, b;
    hn::LoadInterleaved3(d8, src + 3 * i, r, g, b);
    // Pixels 0..7 of every 128-bit block, then 8..15; PackBlocks restores the
    // order.
    const auto lo = GrayOfPairs(d8, hn::InterleaveLower(d8, r, g), hn::InterleaveLower(d8, b, k128));
    const auto hi = GrayOfPairs(d8, hn::InterleaveUpper(d8, r, g), hn::InterleaveUpper(d8, b, k128));
    hn::StoreU(hn::Vec<decltype(d8)>{PackBlocks(lo.raw, hi.raw)}, d8, dst + i);
  }
#elif HWY_TARGET == HWY_SCALAR
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const hn::RebindToSigned<decltype(d16)> di16;
  const std::size_t lanes = hn::Lanes(d16);
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, src + 3 * i, r8, g8, b8);
    const auto y = GrayQ14(d16, hn::PromoteTo(d16, r8), hn::PromoteTo(d16, g8), hn::PromoteTo(d16, b8));
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, y)), d8, dst + i);
  }
#else
  // Full byte vectors, widened in two halves.
  const hn::ScalableTag<std::uint8_t> d8;
  const hn::Half<decltype(d8)> dh8;
  const hn::Rebind<std::uint16_t, decltype(dh8)> d16;
  const hn::RebindToSigned<decltype(d16)> di16;
  const std::size_t lanes = hn::Lanes(d8);
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, src + 3 * i, r8, g8, b8);
    const auto y_lo = GrayQ14(d16, hn::PromoteTo(d16, hn::LowerHalf(dh8, r8)), hn::PromoteTo(d16, hn::LowerHalf(dh8, g8)),
                              hn::PromoteTo(d16, hn::LowerHalf(dh8, b8)));
    const auto y_hi = GrayQ14(d16, hn::PromoteTo(d16, hn::UpperHalf(dh8, r8)), hn::PromoteTo(d16, hn::UpperHalf(dh8, g8)),
                              hn::PromoteTo(d16, hn::UpperHalf(dh8, b8)));
    const auto y = hn::Combine(d8, hn::DemoteTo(dh8, hn::BitCast(di16, y_hi)), hn::DemoteTo(dh8, hn::BitCast(di16, y_lo)));
    hn::StoreU(y, d8, dst + i);
  }
#endif
  kernels::gray_from_rgb_u8_scalar(src + 3 * i, dst + i, n - i);
}

void GrayFromRgbF32(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto wr = hn::Set(d, kWeightR), wg = hn::Set(d, kWeightG), wb = hn::Set(d, kWeightB);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d)> r, g, b;
    color::HWY_NAMESPACE::LoadRgb(d, src + 3 * i, r, g, b);
    // Unfused, in the order of the per-pixel definition.
    const auto y = hn::Add(hn::Add(hn::Mul(wr, r), hn::Mul(wg, g)), hn::Mul(wb, b));
    hn::StoreU(y, d, dst + i);
  }
  kernels::gray_from_rgb_f32_scalar(src + 3 * i, dst + i, n - i);
}

template <typename T>
void RgbFromGray(const T* HWY_RESTRICT src, T* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<T> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(d, src + i);
    hn::StoreInterleaved3(v, v, v, d, dst + 3 * i);
  }
  for (; i < n; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
}

void RgbFromGrayU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) { RgbFromGray(src, dst, n); }
void RgbFromGrayF32(const float* src, float* dst, std::size_t n) { RgbFromGray(src, dst, n); }

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::gray
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::gray::kernels {

HWY_EXPORT(GrayFromRgbU8);
HWY_EXPORT(GrayFromRgbF32);
HWY_EXPORT(RgbFromGrayU8);
HWY_EXPORT(RgbFromGrayF32);

void gray_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(GrayFromRgbU8)(src, dst, n);
}
void gray_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(GrayFromRgbF32)(src, dst, n);
}
void rgb_from_gray_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromGrayU8)(src, dst, n);
}
void rgb_from_gray_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromGrayF32)(src, dst, n);
}

}  // namespace mivra::imgproc::color::gray::kernels
#endif  // HWY_ONCE
