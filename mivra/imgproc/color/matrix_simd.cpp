// Vector paths of the 3x3 matrix kernels (Highway, dynamic dispatch).
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again per target, so it must match the file's own.
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/matrix_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "mivra/imgproc/color/cie_internal.hpp"
#include "mivra/imgproc/color/matrix-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {

// Matrix plus offset for one block of pixels.
struct AffineOp {
  // Held by reference, so the parameter block must outlive the run.
  const matrix::Matrix3Affine& p;
  // out_i = fma(m_i2, c2, fma(m_i1, c1, fma(m_i0, c0, o_i))).
  template <class D, class V>
  HWY_INLINE V Row(D d, std::size_t i, V c0, V c1, V c2) const {
    // Starting from the offset keeps the scalar order of summation, but with one rounding per
    // fused step.
    const V acc = hn::MulAdd(hn::Set(d, p[3 * i]), c0, hn::Set(d, p[9 + i]));
    return hn::MulAdd(hn::Set(d, p[3 * i + 2]), c2, hn::MulAdd(hn::Set(d, p[3 * i + 1]), c1, acc));
  }
  template <class D, class V>
  HWY_INLINE void operator()(D d, V& c0, V& c1, V& c2) const {
    // All rows are computed before any channel is overwritten, since each row reads all three
    // inputs.
    const V r0 = Row(d, 0, c0, c1, c2), r1 = Row(d, 1, c0, c1, c2), r2 = Row(d, 2, c0, c1, c2);
    c0 = r0;
    c1 = r1;
    c2 = r2;
  }
};

// Matrix without offset, so no addition of zeros is spent.
struct MatrixOp {
  const matrix::Matrix3& m;
  template <class D, class V>
  HWY_INLINE void operator()(D d, V& c0, V& c1, V& c2) const {
    ApplyMatrix(d, m, c0, c1, c2);
  }
};

void Matrix3AffineVector(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n,
                         const matrix::Matrix3Affine& params) {
  // Leaves n mod 4 pixels to the caller.
  ConvertPixels3(src, dst, n, AffineOp{params});
}

void Matrix3Vector(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n, const matrix::Matrix3& m) {
  // The same block rule applies here.
  ConvertPixels3(src, dst, n, MatrixOp{m});
}

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color {

// Tables of per-target versions, needed by the dispatch calls below.
HWY_EXPORT(Matrix3AffineVector);
HWY_EXPORT(Matrix3Vector);

void detail::matrix3_affine_vector(const float* src, float* dst, std::size_t n, const matrix::Matrix3Affine& params) {
  HWY_DYNAMIC_DISPATCH(Matrix3AffineVector)(src, dst, n, params);
}

void detail::matrix3_vector(const float* src, float* dst, std::size_t n, const matrix::Matrix3& m) {
  // Chooses the version by CPU at run time.
  HWY_DYNAMIC_DISPATCH(Matrix3Vector)(src, dst, n, m);
}

}  // namespace mivra::imgproc::color
#endif  // HWY_ONCE
