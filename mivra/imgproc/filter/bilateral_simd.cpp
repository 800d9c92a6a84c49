// Vector form of the bilateral filter's rows (Highway, dynamic dispatch):
// one f32 lane per pixel, the colour weight gathered from the table by the
// absolute difference, then the same multiply, add and fused multiply-add per
// offset as the scalar pixel, so the bytes are equal. Two vectors are in
// flight per step to hide the latency of the accumulation chains. Targets
// without a fused multiply-add decline.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/filter/bilateral_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "mivra/imgproc/filter/bilateral_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::filter::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || !HWY_NATIVE_FMA

bool BilateralRow(const std::uint8_t* const*, const float*, const float*, std::size_t, const std::uint8_t*,
                  std::uint8_t*, std::size_t) {
  return false;
}

#else

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using D8 = hn::Rebind<std::uint8_t, DI>;

HWY_INLINE hn::Vec<DI> LoadPixels(const std::uint8_t* p) { return hn::PromoteTo(DI(), hn::LoadU(D8(), p)); }

HWY_INLINE void StoreMean(hn::Vec<DF> num, hn::Vec<DF> sum, std::uint8_t* out) {
  const DF df;
  const auto q = hn::Min(hn::Round(hn::Div(num, sum)), hn::Set(df, 255.0f));
  hn::StoreU(hn::DemoteTo(D8(), hn::ConvertTo(DI(), q)), D8(), out);
}

#if HWY_TARGET == HWY_AVX3

// AVX-512: gathers are slow on the CPUs we run on, so the colour table is
// looked up from registers instead. Its floats are split into low and high
// 16-bit halves, each half a 256-entry table in eight registers; a two-table
// permute of 16-bit lanes covers 64 entries and two blends on index bits 6 and
// 7 pick among four of them. 32 pixels go through per step in 16-bit lanes;
// interleaving the halves yields the weights of pixels 0-3, 8-11, ... in one
// float vector and 4-7, 12-15, ... in the other, and the pixel values are
// widened in the same order, so each lane still follows one pixel through
// the same operations. Packing the results back undoes the interleave.
struct ColourPlanes {
  __m512i lo[8], hi[8];
};

HWY_INLINE ColourPlanes LoadPlanes(const float* colour) {
  alignas(64) std::uint16_t lo[256], hi[256];
  for (int i = 0; i < 256; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, colour + i, 4);
    lo[i] = static_cast<std::uint16_t>(bits);
    hi[i] = static_cast<std::uint16_t>(bits >> 16);
  }
  ColourPlanes p;
  for (int t = 0; t < 8; ++t) {
    p.lo[t] = _mm512_load_si512(lo + 32 * t);
    p.hi[t] = _mm512_load_si512(hi + 32 * t);
  }
  return p;
}

HWY_INLINE __m512i Lookup256(const __m512i* table, __m512i idx, __mmask32 bit6, __mmask32 bit7) {
  const __m512i r0 = _mm512_permutex2var_epi16(table[0], idx, table[1]);
  const __m512i r1 = _mm512_permutex2var_epi16(table[2], idx, table[3]);
  const __m512i r2 = _mm512_permutex2var_epi16(table[4], idx, table[5]);
  const __m512i r3 = _mm512_permutex2var_epi16(table[6], idx, table[7]);
  const __m512i lo = _mm512_mask_blend_epi16(bit6, r0, r1);
  const __m512i hi = _mm512_mask_blend_epi16(bit6, r2, r3);
  return _mm512_mask_blend_epi16(bit7, lo, hi);
}

// Columns [0, end) in steps of 32; returns the first column not done.
std::size_t BilateralRow32(const std::uint8_t* const* rows, const float* space, const ColourPlanes& planes,
                           std::size_t n, const std::uint8_t* centre, std::uint8_t* out, std::size_t end) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i b6 = _mm512_set1_epi16(64), b7 = _mm512_set1_epi16(128);
  std::size_t x = 0;
  for (; x + 32 <= end; x += 32) {
    const __m512i c = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(centre + x)));
    __m512 sum0 = _mm512_setzero_ps(), num0 = sum0, sum1 = sum0, num1 = sum0;
    for (std::size_t i = 0; i < n; ++i) {
      const __m512i v = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i] + x)));
      const __m512i d = _mm512_abs_epi16(_mm512_sub_epi16(v, c));
      const __mmask32 m6 = _mm512_test_epi16_mask(d, b6), m7 = _mm512_test_epi16_mask(d, b7);
      const __m512i lo = Lookup256(planes.lo, d, m6, m7);
      const __m512i hi = Lookup256(planes.hi, d, m6, m7);
      const __m512 sp = _mm512_set1_ps(space[i]);
      const __m512 w0 = _mm512_mul_ps(sp, _mm512_castsi512_ps(_mm512_unpacklo_epi16(lo, hi)));
      const __m512 w1 = _mm512_mul_ps(sp, _mm512_castsi512_ps(_mm512_unpackhi_epi16(lo, hi)));
      const __m512 v0 = _mm512_cvtepi32_ps(_mm512_unpacklo_epi16(v, zero));
      const __m512 v1 = _mm512_cvtepi32_ps(_mm512_unpackhi_epi16(v, zero));
      sum0 = _mm512_add_ps(sum0, w0);
      sum1 = _mm512_add_ps(sum1, w1);
      num0 = _mm512_fmadd_ps(v0, w0, num0);
      num1 = _mm512_fmadd_ps(v1, w1, num1);
    }
    const __m512 max_byte = _mm512_set1_ps(255.0f);
    const int mode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 q0 = _mm512_min_ps(_mm512_roundscale_ps(_mm512_div_ps(num0, sum0), mode), max_byte);
    const __m512 q1 = _mm512_min_ps(_mm512_roundscale_ps(_mm512_div_ps(num1, sum1), mode), max_byte);
    const __m512i words = _mm512_packus_epi32(_mm512_cvttps_epi32(q0), _mm512_cvttps_epi32(q1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm512_cvtepi16_epi8(words));
  }
  return x;
}

#endif

bool BilateralRow(const std::uint8_t* const* rows, const float* space, const float* colour, std::size_t n,
                  const std::uint8_t* centre, std::uint8_t* out, std::size_t end) {
  const DF df;
  const std::size_t N = hn::Lanes(df);
  std::size_t x = 0;
#if HWY_TARGET == HWY_AVX3
  x = BilateralRow32(rows, space, LoadPlanes(colour), n, centre, out, end);
#endif
  for (; x + 2 * N <= end; x += 2 * N) {
    const auto c0 = LoadPixels(centre + x), c1 = LoadPixels(centre + x + N);
    auto sum0 = hn::Zero(df), num0 = hn::Zero(df), sum1 = sum0, num1 = num0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = rows[i] + x;
      const auto sp = hn::Set(df, space[i]);
      const auto v0 = LoadPixels(p), v1 = LoadPixels(p + N);
      const auto w0 = hn::Mul(sp, hn::GatherIndex(df, colour, hn::Abs(hn::Sub(v0, c0))));
      const auto w1 = hn::Mul(sp, hn::GatherIndex(df, colour, hn::Abs(hn::Sub(v1, c1))));
      sum0 = hn::Add(sum0, w0);
      sum1 = hn::Add(sum1, w1);
      num0 = hn::MulAdd(hn::ConvertTo(df, v0), w0, num0);
      num1 = hn::MulAdd(hn::ConvertTo(df, v1), w1, num1);
    }
    StoreMean(num0, sum0, out + x);
    StoreMean(num1, sum1, out + x + N);
  }
  for (; x < end; x += N) {
    const auto c = LoadPixels(centre + x);
    auto sum = hn::Zero(df), num = hn::Zero(df);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = LoadPixels(rows[i] + x);
      const auto wgt = hn::Mul(hn::Set(df, space[i]), hn::GatherIndex(df, colour, hn::Abs(hn::Sub(v, c))));
      sum = hn::Add(sum, wgt);
      num = hn::MulAdd(hn::ConvertTo(df, v), wgt, num);
    }
    StoreMean(num, sum, out + x);
  }
  return true;
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::filter::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::filter::detail {

HWY_EXPORT(BilateralRow);

bool bilateral_row_vector(const std::uint8_t* const* rows, const float* space, const float* colour, std::size_t n,
                          const std::uint8_t* centre, std::uint8_t* out, std::size_t end) {
  return HWY_DYNAMIC_DISPATCH(BilateralRow)(rows, space, colour, n, centre, out, end);
}

}  // namespace mivra::imgproc::filter::detail
#endif  // HWY_ONCE
