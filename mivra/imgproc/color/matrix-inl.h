// Vector building blocks of the 3-channel float colour kernels: the pixel-run
// loop with de-interleaving loads and re-interleaving stores, and matrix rows
// as fused multiply-add chains.

#if defined(MIVRA_IMGPROC_COLOR_MATRIX_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef MIVRA_IMGPROC_COLOR_MATRIX_INL_H_
#undef MIVRA_IMGPROC_COLOR_MATRIX_INL_H_
#else
#define MIVRA_IMGPROC_COLOR_MATRIX_INL_H_
#endif

#include <cstddef>

#include "hwy/highway.h"
#include "mivra/imgproc/color/interleave-inl.h"
#include "mivra/imgproc/color/matrix.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Runs op(d, c0, c1, c2) (channel vectors, rewritten in place) over the first
// n pixels of a 3-channel run: full vectors first, then blocks of 4 pixels.
// n must be a multiple of 4; the caller finishes any other pixels itself.
template <class D, class Op>
HWY_INLINE void ConvertBlock3(D d, const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, const Op& op) {
  hn::Vec<D> c0, c1, c2;
  LoadRgb(d, src, c0, c1, c2);
  op(d, c0, c1, c2);
  StoreRgb(c0, c1, c2, d, dst);
}

template <class Op>
HWY_INLINE void ConvertPixels3(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n, const Op& op) {
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) ConvertBlock3(d, src + 3 * i, dst + 3 * i, op);
  const hn::CappedTag<float, 4> d4;
  if (hn::Lanes(d4) == 4) {
    for (; i + 4 <= n; i += 4) ConvertBlock3(d4, src + 3 * i, dst + 3 * i, op);
  }
}

// Row i of m as fma(k2, c, fma(k1, b, k0 * a)).
template <class D, class V = hn::Vec<D>>
HWY_INLINE V MatrixRow(D d, const matrix::Matrix3& m, std::size_t i, V a, V b, V c) {
  const V first = hn::Mul(hn::Set(d, m[3 * i]), a);
  return hn::MulAdd(hn::Set(d, m[3 * i + 2]), c, hn::MulAdd(hn::Set(d, m[3 * i + 1]), b, first));
}

// (c0, c1, c2) <- m * (c0, c1, c2).
template <class D, class V = hn::Vec<D>>
HWY_INLINE void ApplyMatrix(D d, const matrix::Matrix3& m, V& c0, V& c1, V& c2) {
  const V r0 = MatrixRow(d, m, 0, c0, c1, c2);
  const V r1 = MatrixRow(d, m, 1, c0, c1, c2);
  const V r2 = MatrixRow(d, m, 2, c0, c1, c2);
  c0 = r0;
  c1 = r1;
  c2 = r2;
}

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard
