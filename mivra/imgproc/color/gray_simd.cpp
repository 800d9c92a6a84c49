// Vector paths of the gray conversions.
//
// 8-bit gray is exactly the Q14 formula Y = (4899 R + 9617 G + 1868 B + 8192)
// >> 14. On x86 it is summed in 32-bit lanes by the 16-bit pair multiply-add
// (pmaddwd) on (R, G) and (B, 0) pairs. Other targets compute it in 16-bit
// lanes with the weights split as w = 128 wh + wl (both below 128):
//   A = 38 R + 75 G + 14 B                <= 127 * 255
//   L = 35 R + 17 G + 76 B + 8192         <= 40832 (unsigned 16-bit)
//   Y = (128 A + L) >> 14 = (A + (L >> 7)) >> 7
// since 128 A is a multiple of 128.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/gray_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/interleave-inl.h"
#include "mivra/imgproc/simd/stream_store-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::gray {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

static_assert(38 * 128 + 35 == 4899 && 75 * 128 + 17 == 9617 && 14 * 128 + 76 == 1868 && 64 * 128 == 8192);

// Whether this target has the pair multiply-adds (set per target pass).
#undef MIVRA_GRAY_PAIR_MADD
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
#define MIVRA_GRAY_PAIR_MADD 1
#else
#define MIVRA_GRAY_PAIR_MADD 0
#endif

#if MIVRA_GRAY_PAIR_MADD

// Per 32-bit lane: the sum of its two signed 16-bit products.
HWY_INLINE __m128i WordMadd(__m128i a, __m128i b) { return _mm_madd_epi16(a, b); }
#if HWY_TARGET != HWY_SSE4
HWY_INLINE __m256i WordMadd(__m256i a, __m256i b) { return _mm256_madd_epi16(a, b); }
#endif

// Narrows four vectors of 32-bit gray values (each holding, block by block,
// consecutive quarters of the pixels) to bytes in pixel order and stores them.
template <class D8, class D32, class V32 = hn::Vec<D32>>
HWY_INLINE void StoreGrayBlocks(D8 d8, D32 d32, V32 y0, V32 y1, V32 y2, V32 y3, std::uint8_t* HWY_RESTRICT dst) {
  using V8 = hn::Vec<D8>;
  if constexpr (hn::MaxLanes(D8()) == 32) {
    const V8 packed{_mm256_packus_epi16(_mm256_packs_epi32(y0.raw, y1.raw), _mm256_packs_epi32(y2.raw, y3.raw))};
    // Block 0 holds the first four pixels of each input vector, block 1 the
    // last four: interleave the 32-bit groups back into pixel order.
    alignas(32) static constexpr std::int32_t kOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    const auto words = hn::BitCast(d32, packed);
    hn::StoreU(hn::BitCast(d8, hn::TableLookupLanes(words, hn::SetTableIndices(d32, kOrder))), d8, dst);
  } else {
    hn::StoreU(V8{_mm_packus_epi16(_mm_packs_epi32(y0.raw, y1.raw), _mm_packs_epi32(y2.raw, y3.raw))}, d8, dst);
  }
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
  // Four pixels per 128-bit block, at most two blocks per vector: a vector
  // loaded 4 bytes before pixel j holds pixels j..j+3 at bytes 4..15 of its
  // first block and j+4..j+7 at bytes 0..11 of its second. One byte shuffle
  // widens them to 16-bit (R, G) pairs, another to (B, 0) pairs, and the
  // 16-bit pair multiply-add (pmaddwd) gives the Q14 sum in 32-bit lanes:
  // no deinterleaving. Pixels 0 and 1 and the ones after the last whole step
  // go through the scalar definition.
  const hn::CappedTag<std::uint8_t, 32> d8;
  const hn::RepartitionToWide<hn::RepartitionToWide<decltype(d8)>> d32;
  const std::size_t lanes = hn::Lanes(d8), quarter = lanes / 4;
  constexpr std::uint8_t kO = 0x80;
  alignas(32) static constexpr std::uint8_t kRG[32] = {4, kO, 5, kO, 7, kO, 8, kO, 10, kO, 11, kO, 13, kO, 14, kO,
                                                       0, kO, 1, kO, 3, kO, 4, kO, 6,  kO, 7,  kO, 9,  kO, 10, kO};
  alignas(32) static constexpr std::uint8_t kB[32] = {6, kO, kO, kO, 9, kO, kO, kO, 12, kO, kO, kO, 15, kO, kO, kO,
                                                      2, kO, kO, kO, 5, kO, kO, kO, 8,  kO, kO, kO, 11, kO, kO, kO};
  const auto index_rg = hn::Load(d8, kRG), index_b = hn::Load(d8, kB);
  const auto weights_rg = hn::BitCast(d8, hn::Set(d32, 4899 | 9617 << 16));
  const auto weights_b = hn::BitCast(d8, hn::Set(d32, 1868));
  const auto round = hn::Set(d32, 8192);
  const auto gray4 = [&](const std::uint8_t* p) {
    const auto v = hn::LoadU(d8, p - 4);
    const auto rg = hn::TableLookupBytesOr0(v, index_rg), b = hn::TableLookupBytesOr0(v, index_b);
    const auto sum = hn::Add(hn::Vec<decltype(d32)>{WordMadd(rg.raw, weights_rg.raw)},
                             hn::Vec<decltype(d32)>{WordMadd(b.raw, weights_b.raw)});
    return hn::ShiftRight<14>(hn::Add(sum, round));
  };
  if (n >= 2) {
    kernels::gray_from_rgb_u8_scalar(src, dst, 2);
    for (i = 2; 3 * i + 3 * 3 * quarter + lanes <= 3 * n + 4; i += lanes) {
      const std::uint8_t* s = src + 3 * i;
      const auto y0 = gray4(s), y1 = gray4(s + 3 * quarter), y2 = gray4(s + 6 * quarter), y3 = gray4(s + 9 * quarter);
      StoreGrayBlocks(d8, d32, y0, y1, y2, y3, dst + i);
    }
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

template <bool kStream>
void GrayFromRgbF32Run(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto wr = hn::Set(d, kWeightR), wg = hn::Set(d, kWeightG), wb = hn::Set(d, kWeightB);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d)> r, g, b;
    color::HWY_NAMESPACE::LoadRgb(d, src + 3 * i, r, g, b);
    // Unfused, in the order of the per-pixel definition.
    const auto y = hn::Add(hn::Add(hn::Mul(wr, r), hn::Mul(wg, g)), hn::Mul(wb, b));
    simd::HWY_NAMESPACE::StoreVec<kStream>(y, d, dst + i);
  }
  kernels::gray_from_rgb_f32_scalar(src + 3 * i, dst + i, n - i);
}

void GrayFromRgbF32(const float* src, float* dst, std::size_t n) { GrayFromRgbF32Run<false>(src, dst, n); }

void GrayFromRgbF32Streamed(const float* src, float* dst, std::size_t n) {
  simd::HWY_NAMESPACE::RunStreamed(src, dst, n, 3, 1, 0, hn::Lanes(hn::ScalableTag<float>()) * sizeof(float),
                                   kernels::gray_from_rgb_f32_scalar, GrayFromRgbF32Run<false>,
                                   GrayFromRgbF32Run<true>);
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
HWY_EXPORT(GrayFromRgbF32Streamed);
HWY_EXPORT(RgbFromGrayU8);
HWY_EXPORT(RgbFromGrayF32);

void gray_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(GrayFromRgbU8)(src, dst, n);
}
void gray_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(GrayFromRgbF32)(src, dst, n);
}
void gray_from_rgb_f32_streamed(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(GrayFromRgbF32Streamed)(src, dst, n);
}
void rgb_from_gray_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromGrayU8)(src, dst, n);
}
void rgb_from_gray_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromGrayF32)(src, dst, n);
}

}  // namespace mivra::imgproc::color::gray::kernels
#endif  // HWY_ONCE
