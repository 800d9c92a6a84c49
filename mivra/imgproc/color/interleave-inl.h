// Three-channel float pixels to channel vectors and back, included by the
// *_simd.cpp files once per Highway target.
//
// On AVX-512 a full vector of 16 pixels (48 floats in three registers) is
// de-interleaved with two-source lane permutes, two per channel, and
// re-interleaved the same way: 6 shuffles each way instead of the 13 or so of
// the generic 128-bit block transpose, which matters in kernels that spend a
// third of their instructions on moving lanes. Other targets and partial
// vectors use Highway's LoadInterleaved3 / StoreInterleaved3. Lanes are only
// moved, never changed, so every path gives the same values.
#if defined(MIVRA_IMGPROC_COLOR_INTERLEAVE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef MIVRA_IMGPROC_COLOR_INTERLEAVE_INL_H_
#undef MIVRA_IMGPROC_COLOR_INTERLEAVE_INL_H_
#else
#define MIVRA_IMGPROC_COLOR_INTERLEAVE_INL_H_
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL

namespace detail {

// Permute indices: 0..15 pick a lane of the first source, 16..31 of the
// second; lanes that the next step overwrites hold 0.
using Indices = std::array<std::int32_t, 16>;

// Loading channel c: lane j is element e = 3j + c of the 48 floats. The first
// permute gathers the lanes with e < 32 from registers 0 and 1; the second
// keeps those and takes the others from register 2.
constexpr Indices GatherIndices(int c, bool second) {
  Indices idx{};
  for (int j = 0; j < 16; ++j) {
    const int e = 3 * j + c;
    idx[j] = second ? (e < 32 ? j : 16 + e - 32) : (e < 32 ? e : 0);
  }
  return idx;
}

// Storing register k: lane m is element e = 16k + m, channel e mod 3 of pixel
// e / 3. The first permute places channels 0 and 1, the second keeps those and
// places channel 2.
constexpr Indices ScatterIndices(int k, bool second) {
  Indices idx{};
  for (int m = 0; m < 16; ++m) {
    const int e = 16 * k + m, c = e % 3, pixel = e / 3;
    idx[m] = second ? (c == 2 ? 16 + pixel : m) : (c == 0 ? pixel : c == 1 ? 16 + pixel : 0);
  }
  return idx;
}

alignas(64) inline constexpr Indices kGather[2][3] = {
    {GatherIndices(0, false), GatherIndices(1, false), GatherIndices(2, false)},
    {GatherIndices(0, true), GatherIndices(1, true), GatherIndices(2, true)}};
alignas(64) inline constexpr Indices kScatter[2][3] = {
    {ScatterIndices(0, false), ScatterIndices(1, false), ScatterIndices(2, false)},
    {ScatterIndices(0, true), ScatterIndices(1, true), ScatterIndices(2, true)}};

HWY_INLINE __m512 Permute2(__m512 a, const Indices& idx, __m512 b) {
  return _mm512_permutex2var_ps(a, _mm512_load_si512(idx.data()), b);
}

}  // namespace detail

HWY_INLINE void LoadRgb(hn::Full512<float> /*d*/, const float* HWY_RESTRICT p, hn::Vec512<float>& c0,
                        hn::Vec512<float>& c1, hn::Vec512<float>& c2) {
  const __m512 x0 = _mm512_loadu_ps(p), x1 = _mm512_loadu_ps(p + 16), x2 = _mm512_loadu_ps(p + 32);
  using detail::kGather, detail::Permute2;
  c0.raw = Permute2(Permute2(x0, kGather[0][0], x1), kGather[1][0], x2);
  c1.raw = Permute2(Permute2(x0, kGather[0][1], x1), kGather[1][1], x2);
  c2.raw = Permute2(Permute2(x0, kGather[0][2], x1), kGather[1][2], x2);
}

template <bool kStream = false>
HWY_INLINE void StoreRgb(hn::Vec512<float> c0, hn::Vec512<float> c1, hn::Vec512<float> c2,
                         hn::Full512<float> /*d*/, float* HWY_RESTRICT p) {
  using detail::kScatter, detail::Permute2;
  for (int k = 0; k < 3; ++k) {
    const __m512 v = Permute2(Permute2(c0.raw, kScatter[0][k], c1.raw), kScatter[1][k], c2.raw);
    if constexpr (kStream) {
      _mm512_stream_ps(p + 16 * k, v);
    } else {
      _mm512_storeu_ps(p + 16 * k, v);
    }
  }
}

#endif  // AVX-512

// Any other vector: Highway's own (overload resolution prefers the
// non-template AVX-512 forms above for full 512-bit vectors).
template <class D>
HWY_INLINE void LoadRgb(D d, const float* HWY_RESTRICT p, hn::Vec<D>& c0, hn::Vec<D>& c1, hn::Vec<D>& c2) {
  hn::LoadInterleaved3(d, p, c0, c1, c2);
}

// kStream: streaming stores to p aligned to the vector. Highway interleaves
// only into memory, so the three vectors pass through an aligned buffer in L1.
template <bool kStream = false, class D>
HWY_INLINE void StoreRgb(hn::Vec<D> c0, hn::Vec<D> c1, hn::Vec<D> c2, D d, float* HWY_RESTRICT p) {
  if constexpr (kStream) {
    const std::size_t lanes = hn::Lanes(d);
    HWY_ALIGN float buf[3 * hn::MaxLanes(d)];
    hn::StoreInterleaved3(c0, c1, c2, d, buf);
    for (std::size_t k = 0; k < 3; ++k) hn::Stream(hn::Load(d, buf + k * lanes), d, p + k * lanes);
  } else {
    hn::StoreInterleaved3(c0, c1, c2, d, p);
  }
}

// Runs body(std::integral_constant<std::size_t, K>{}, s, t) over the whole
// vectors of n three-channel pixels at src / dst, where s and t point at K
// consecutive vectors of pixels, K = 2 while two remain, then 1; returns the
// pixels done. A body that works its K blocks step by step, each step for
// every block before the next, puts two independent dependency chains side by
// side in the instruction stream. Per-pixel float conversions are one long
// chain per block, too long for the out-of-order window to reach the next
// block behind it: side by side they run about 15 % faster (the inverse HLS
// conversion on AVX-512), where unrolling the loop alone gains nothing.
template <class D, class Body>
HWY_INLINE std::size_t ForBlockPairs(D d, const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n,
                                     Body&& body) {
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + 2 * lanes <= n; i += 2 * lanes) body(std::integral_constant<std::size_t, 2>{}, src + 3 * i, dst + 3 * i);
  for (; i + lanes <= n; i += lanes) body(std::integral_constant<std::size_t, 1>{}, src + 3 * i, dst + 3 * i);
  return i;
}

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard toggle
