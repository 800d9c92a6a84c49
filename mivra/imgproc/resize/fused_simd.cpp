// Vector versions of the fused bilinear rows.
//
// Horizontal: one 32-bit load per side fetches a whole pixel (R, G, B and the
// next byte) for each lane's column; the channels are shifted out of the
// words, so every column costs two loads instead of six. The blend keeps the
// scalar order of rounded steps (sub, mul, add), so the values are identical.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/resize/fused_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#if HWY_ARCH_X86
#include <immintrin.h>
#endif

#include "mivra/imgproc/resize/fused_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::resize {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128

void FusedHorizontalRow(const FusedColumns& cols, const std::uint8_t* row, float* h) {
  fused_horizontal_row_scalar(cols, row, h);
}

#else

template <int kShift, class DF, class VI, class VF>
HWY_INLINE void BlendChannel(DF df, VI w0, VI w1, VF f, float* out) {
  const hn::RebindToSigned<DF> di;
  const auto mask = hn::Set(di, 0xFF);
  const auto p0 = hn::ConvertTo(df, hn::And(hn::ShiftRight<kShift>(w0), mask));
  const auto p1 = hn::ConvertTo(df, hn::And(hn::ShiftRight<kShift>(w1), mask));
  hn::StoreU(hn::Add(p0, hn::Mul(f, hn::Sub(p1, p0))), df, out);
}

// The pixel words of four columns as one 128-bit vector. The words are
// inserted into a register: gathering them in memory and loading the block
// stalls on every column (a wide load cannot take its bytes from narrower
// pending stores).
#if HWY_ARCH_X86
HWY_INLINE __m128i PixelWords4(const std::uint8_t* row, const std::size_t* off) {
  std::int32_t p[4];
  for (std::size_t i = 0; i < 4; ++i) std::memcpy(&p[i], row + off[i], 4);  // bytes in memory order
  __m128i v = _mm_cvtsi32_si128(p[0]);
  v = _mm_insert_epi32(v, p[1], 1);
  v = _mm_insert_epi32(v, p[2], 2);
  return _mm_insert_epi32(v, p[3], 3);
}
#endif

template <class DI>
HWY_INLINE hn::Vec<DI> PixelWords(DI di, const std::uint8_t* row, const std::size_t* off) {
#if HWY_ARCH_X86
  if constexpr (hn::MaxLanes(di) == 8) {
    const __m256i lo = _mm256_castsi128_si256(PixelWords4(row, off));
    return hn::Vec<DI>{_mm256_inserti128_si256(lo, PixelWords4(row, off + 4), 1)};
  } else if constexpr (hn::MaxLanes(di) == 4) {
    return hn::Vec<DI>{PixelWords4(row, off)};
  }
#endif
  alignas(32) std::int32_t px[8];
  for (std::size_t i = 0; i < hn::Lanes(di); ++i) std::memcpy(&px[i], row + off[i], 4);
  return hn::Load(di, px);
}

void FusedHorizontalRow(const FusedColumns& cols, const std::uint8_t* row, float* h) {
  // Eight lanes; the pixels are fetched with plain 32-bit loads, which beat
  // hardware gathers on the processors we measured.
  const hn::CappedTag<float, 8> df;
  const hn::RebindToSigned<decltype(df)> di;
  const std::size_t lanes = hn::Lanes(df);
  const std::size_t w = cols.dst_w;
  std::size_t x = 0;
  for (; x + lanes <= cols.vec_end; x += lanes) {
    const auto w0 = PixelWords(di, row, cols.offset0.data() + x);
    const auto w1 = PixelWords(di, row, cols.offset1.data() + x);
    const auto f = hn::LoadU(df, cols.frac.data() + x);
    BlendChannel<0>(df, w0, w1, f, h + x);
    BlendChannel<8>(df, w0, w1, f, h + w + x);
    BlendChannel<16>(df, w0, w1, f, h + 2 * w + x);
  }
  fused_horizontal_row_scalar(cols, row, h, x);
}

#endif

void FusedVerticalRow(const float* top, const float* bottom, float fy, float bias, float scale, float* out,
                      std::size_t n) {
  const hn::ScalableTag<float> df;
  const std::size_t lanes = hn::Lanes(df);
  const auto vf = hn::Set(df, fy), vb = hn::Set(df, bias), vk = hn::Set(df, scale);
  std::size_t x = 0;
  for (; x + lanes <= n; x += lanes) {
    const auto t = hn::LoadU(df, top + x);
    const auto v = hn::Add(t, hn::Mul(vf, hn::Sub(hn::LoadU(df, bottom + x), t)));
    hn::StoreU(hn::Add(vb, hn::Mul(vk, v)), df, out + x);
  }
  fused_vertical_row_scalar(top + x, bottom + x, fy, bias, scale, out + x, n - x);
}

#if HWY_TARGET == HWY_SCALAR

void FusedBoxRow(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t dst_w, const float* bias,
                 const float* k, float* const* out) {
  fused_box_row_scalar(top, bottom, dst_w, bias, k, out);
}

#else

// Sums of neighbouring bytes: each 16-bit lane holds one pixel pair.
template <class D16, class V8>
HWY_INLINE hn::Vec<D16> PairSums(D16 d16, V8 v) {
  const auto w = hn::BitCast(d16, v);
  return hn::Add(hn::And(w, hn::Set(d16, 0xFF)), hn::ShiftRight<8>(w));
}

template <class DF, class V16>
HWY_INLINE void StoreBoxValues(DF df, V16 sums, float bias, float k, float* out) {
  const hn::RebindToSigned<DF> di;
  const hn::Half<hn::DFromV<V16>> dh;
  const auto vb = hn::Set(df, bias), vk = hn::Set(df, k);
  const auto lo = hn::ConvertTo(df, hn::BitCast(di, hn::PromoteTo(hn::RebindToUnsigned<DF>(), hn::LowerHalf(dh, sums))));
  const auto hi = hn::ConvertTo(df, hn::BitCast(di, hn::PromoteTo(hn::RebindToUnsigned<DF>(), hn::UpperHalf(dh, sums))));
  hn::StoreU(hn::Add(vb, hn::Mul(vk, lo)), df, out);
  hn::StoreU(hn::Add(vb, hn::Mul(vk, hi)), df, out + hn::Lanes(df));
}

// Per step: one de-interleaving load of N pixels per source row and channel,
// pair sums in 16-bit lanes, then N / 2 values per plane in two f32 halves.
// The same integer sums and the same multiply and add as the scalar row.
void FusedBoxRow(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t dst_w, const float* bias,
                 const float* k, float* const* out) {
  const hn::ScalableTag<std::uint8_t> d8;
  const hn::Repartition<std::uint16_t, decltype(d8)> d16;
  const hn::Rebind<float, hn::Half<decltype(d16)>> df;
  const std::size_t step = hn::Lanes(d16);  // destination pixels per step
  std::size_t x = 0;
  for (; x + step <= dst_w; x += step) {
    hn::Vec<decltype(d8)> t[3], b[3];
    hn::LoadInterleaved3(d8, top + 6 * x, t[0], t[1], t[2]);
    hn::LoadInterleaved3(d8, bottom + 6 * x, b[0], b[1], b[2]);
    for (std::size_t c = 0; c < 3; ++c) {
      StoreBoxValues(df, hn::Add(PairSums(d16, t[c]), PairSums(d16, b[c])), bias[c], k[c], out[c] + x);
    }
  }
  fused_box_row_scalar(top, bottom, dst_w, bias, k, out, x);
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::resize
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::resize {

HWY_EXPORT(FusedHorizontalRow);
HWY_EXPORT(FusedVerticalRow);
HWY_EXPORT(FusedBoxRow);

void fused_box_row(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t dst_w, const float* bias,
                   const float* k, float* const* out) {
  HWY_DYNAMIC_DISPATCH(FusedBoxRow)(top, bottom, dst_w, bias, k, out);
}

void fused_horizontal_row(const FusedColumns& cols, const std::uint8_t* row, float* h) {
  HWY_DYNAMIC_DISPATCH(FusedHorizontalRow)(cols, row, h);
}

void fused_vertical_row(const float* top, const float* bottom, float fy, float bias, float scale, float* out,
                        std::size_t n) {
  HWY_DYNAMIC_DISPATCH(FusedVerticalRow)(top, bottom, fy, bias, scale, out, n);
}

}  // namespace mivra::imgproc::resize
#endif
