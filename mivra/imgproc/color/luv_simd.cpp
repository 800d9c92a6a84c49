// Vector paths of the L*u*v* kernels (Highway, dynamic dispatch): powers and
// cube roots by approximations, both branches of every piecewise function
// computed and chosen per lane. Quotients use one true division each (not a
// reciprocal estimate, whose bits differ between vector widths), so a pixel's
// result does not depend on where a run or strip ends.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/luv_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "mivra/imgproc/color/approx-inl.h"
#include "mivra/imgproc/color/cie_internal.hpp"
#include "mivra/imgproc/color/matrix-inl.h"
#include "mivra/imgproc/color/srgb-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {

constexpr std::uint32_t kUnBits = 0x3E4AB0A2u;  // u'n = 0.19793943
constexpr std::uint32_t kVnBits = 0x3EEFC674u;  // v'n = 0.46831095

struct LuvFromRgbOp {
  template <class D, class V>
  HWY_INLINE void operator()(D d, V& c0, V& c1, V& c2) const {
    V x = SrgbExpand(d, c0), y = SrgbExpand(d, c1), z = SrgbExpand(d, c2);
    ApplyMatrix(d, matrix::XYZ_FROM_RGB, x, y, z);
    const V cube = hn::MulAdd(CbrtfApprox(d, y), hn::Set(d, 116.0f), hn::Set(d, -16.0f));
    const V l = hn::IfThenElse(hn::Gt(y, SetBits(d, 0x3C1118C2u)), cube, hn::Mul(y, SetBits(d, 0x4461D333u)));
    const V den = hn::MulAdd(hn::Set(d, 3.0f), z, hn::MulAdd(hn::Set(d, 15.0f), y, x));
    const V r = hn::Div(hn::Set(d, 1.0f), den);
    const V un = SetBits(d, kUnBits), vn = SetBits(d, kVnBits);
    // A zero denominator stands for u' = v' = 0.
    const auto zero = hn::Eq(den, hn::Zero(d));
    const V du = hn::IfThenElse(zero, hn::Neg(un), hn::Sub(hn::Mul(r, hn::Mul(hn::Set(d, 4.0f), x)), un));
    const V dv = hn::IfThenElse(zero, hn::Neg(vn), hn::Sub(hn::Mul(r, hn::Mul(hn::Set(d, 9.0f), y)), vn));
    const V l13 = hn::Mul(l, hn::Set(d, 13.0f));
    c0 = l;
    c1 = hn::Mul(du, l13);
    c2 = hn::Mul(dv, l13);
  }
};

struct RgbFromLuvOp {
  template <class D, class V>
  HWY_INLINE void operator()(D d, V& c0, V& c1, V& c2) const {
    const V l = c0;
    const V t = hn::Mul(hn::Add(l, hn::Set(d, 16.0f)), SetBits(d, 0x3C0D3DCBu));
    const V y_cube = hn::Mul(t, hn::Mul(t, t));
    const V y_lin = hn::Mul(l, SetBits(d, 0x3A911A80u));
    V y = hn::IfThenElse(hn::Gt(l, hn::Set(d, 8.0f)), y_cube, y_lin);
    const V q = hn::Div(hn::Set(d, 1.0f), hn::Mul(l, hn::Set(d, 13.0f)));
    const V up = hn::MulAdd(q, c1, SetBits(d, kUnBits));
    const V vp = hn::MulAdd(q, c2, SetBits(d, kVnBits));
    const V r4 = hn::Div(hn::Set(d, 1.0f), hn::Mul(vp, hn::Set(d, 4.0f)));
    V x = hn::Mul(r4, hn::Mul(y, hn::Mul(hn::Set(d, 9.0f), up)));
    const V zc = hn::NegMulAdd(hn::Set(d, 20.0f), vp, hn::NegMulAdd(hn::Set(d, 3.0f), up, hn::Set(d, 12.0f)));
    V z = hn::Mul(r4, hn::Mul(y, zc));
    // L <= 0 (or NaN) is black.
    const auto lit = hn::Gt(l, hn::Zero(d));
    x = hn::IfThenElseZero(lit, x);
    y = hn::IfThenElseZero(lit, y);
    z = hn::IfThenElseZero(lit, z);
    ApplyMatrix(d, matrix::RGB_FROM_XYZ, x, y, z);
    c0 = SrgbCompress(d, x);
    c1 = SrgbCompress(d, y);
    c2 = SrgbCompress(d, z);
  }
};

void LuvFromRgbVector(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  ConvertPixels3(src, dst, n, LuvFromRgbOp{});
}

void RgbFromLuvVector(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  ConvertPixels3(src, dst, n, RgbFromLuvOp{});
}

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color {

HWY_EXPORT(LuvFromRgbVector);
HWY_EXPORT(RgbFromLuvVector);

void detail::luv_from_rgb_vector(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(LuvFromRgbVector)(src, dst, n);
}

void detail::rgb_from_luv_vector(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromLuvVector)(src, dst, n);
}

}  // namespace mivra::imgproc::color
#endif  // HWY_ONCE
