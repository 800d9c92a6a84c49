// Vector sRGB transfer functions, shared by the sRGB, L*a*b* and L*u*v*
// kernels. Same thresholds and constants as the per-value definitions in
// srgb.hpp; both branches are computed and chosen per lane, and powf is
// replaced by PowfApprox.

#if defined(MIVRA_IMGPROC_COLOR_SRGB_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef MIVRA_IMGPROC_COLOR_SRGB_INL_H_
#undef MIVRA_IMGPROC_COLOR_SRGB_INL_H_
#else
#define MIVRA_IMGPROC_COLOR_SRGB_INL_H_
#endif

#include "hwy/highway.h"
#include "mivra/imgproc/color/approx-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// max(c, 0) with NaN and -0 giving +0, as in the per-value definition (a plain
// vector maximum would keep NaN on some targets).
template <class D, class V = hn::Vec<D>>
HWY_INLINE V NonNegative(D d, V c) {
  return hn::IfThenElseZero(hn::Gt(c, hn::Zero(d)), c);
}

// sRGB -> linear: x / 12.92 up to 0.04045, else ((x + 0.055) / 1.055)^2.4.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V SrgbExpand(D d, V c) {
  const V x = NonNegative(d, c);
  const V t = hn::Mul(hn::Add(x, SetBits(d, 0x3D6147AEu)), SetBits(d, 0x3F72A76Fu));
  const V p = PowfApprox(d, t, SetBits(d, 0x4019999Au));
  const V lin = hn::Mul(x, SetBits(d, 0x3D9E8391u));
  return hn::IfThenElse(hn::Le(x, SetBits(d, 0x3D25AEE6u)), lin, p);
}

// linear -> sRGB: 12.92 x up to 0.0031308, else 1.055 x^(1/2.4) - 0.055.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V SrgbCompress(D d, V c) {
  const V x = NonNegative(d, c);
  const V p = PowfApprox(d, x, SetBits(d, 0x3ED55555u));
  const V lin = hn::Mul(x, SetBits(d, 0x414EB852u));
  const V curve = hn::MulAdd(p, SetBits(d, 0x3F870A3Du), SetBits(d, 0xBD6147AEu));
  return hn::IfThenElse(hn::Le(x, SetBits(d, 0x3B4D2E1Cu)), lin, curve);
}

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard
