// Vector paths of the L*a*b* kernels (Highway, dynamic dispatch): powers and
// cube roots by polynomial and bit-level approximations, divisions by
// constant reciprocals, both branches of every piecewise function computed
// and chosen per lane.
#undef HWY_TARGET_INCLUDE
// Must name this very file and be set before foreach_target.h, which includes the file again for
// each further SIMD target.
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/lab_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "mivra/imgproc/color/approx-inl.h"
#include "mivra/imgproc/color/cie_internal.hpp"
#include "mivra/imgproc/color/matrix-inl.h"
#include "mivra/imgproc/color/srgb-inl.h"

// Code from here to HWY_AFTER_NAMESPACE is compiled once per target, each time in that target's
// own namespace.
HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {

struct LabFromRgbOp {
  template <class D, class V>
  HWY_INLINE V F(D d, V t) const {
    // Computed for all lanes, even those that take the cube root, since lanes cannot branch
    // separately. The fused step rounds once where the scalar lab_f rounds twice.
    const V linear = hn::MulAdd(t, SetBits(d, 0x40F92F68u), SetBits(d, 0x3E0D3DCBu));
    // The strict comparison matches lab_f, so a lane exactly at the threshold takes the linear
    // piece.
    return hn::IfThenElse(hn::Gt(t, SetBits(d, 0x3C1118C2u)), CbrtfApprox(d, t), linear);
  }
  template <class D, class V>
  HWY_INLINE void operator()(D d, V& c0, V& c1, V& c2) const {
    V x = SrgbExpand(d, c0), y = SrgbExpand(d, c1), z = SrgbExpand(d, c2);
    // Replaces linear R, G, B in x, y, z by X, Y, Z; before this call the three names still hold
    // colour channels.
    ApplyMatrix(d, matrix::XYZ_FROM_RGB, x, y, z);
    const V fx = F(d, hn::Mul(x, hn::Set(d, matrix::kInvWhiteX)));
    const V fy = F(d, y);
    const V fz = F(d, hn::Mul(z, hn::Set(d, matrix::kInvWhiteZ)));
    c0 = hn::MulAdd(fy, hn::Set(d, 116.0f), hn::Set(d, -16.0f));
    c1 = hn::Mul(hn::Sub(fx, fy), hn::Set(d, 500.0f));
    c2 = hn::Mul(hn::Sub(fy, fz), hn::Set(d, 200.0f));
  }
};

// Inverse of LabFromRgbOp, with the same branch threshold as the scalar lab_f_inv.
struct RgbFromLabOp {
  template <class D, class V>
  HWY_INLINE V FInv(D d, V f) const {
    const V linear = hn::Mul(hn::Sub(f, SetBits(d, 0x3E0D3DCBu)), SetBits(d, 0x3E038027u));
    return hn::IfThenElse(hn::Gt(f, SetBits(d, 0x3E53DCB0u)), hn::Mul(f, hn::Mul(f, f)), linear);
  }
  template <class D, class V>
  HWY_INLINE void operator()(D d, V& c0, V& c1, V& c2) const {
    // The constants here and in the next two lines replace the scalar divisions by 116, 500 and
    // 200, so last bits can differ from the scalar result.
    const V fy = hn::Mul(hn::Add(c0, hn::Set(d, 16.0f)), SetBits(d, 0x3C0D3DCBu));
    const V fx = hn::MulAdd(c1, SetBits(d, 0x3B03126Fu), fy);
    const V fz = hn::NegMulAdd(c2, SetBits(d, 0x3BA3D70Au), fy);
    V x = hn::Mul(FInv(d, fx), hn::Set(d, matrix::kWhiteX));
    V y = FInv(d, fy);
    V z = hn::Mul(FInv(d, fz), hn::Set(d, matrix::kWhiteZ));
    ApplyMatrix(d, matrix::RGB_FROM_XYZ, x, y, z);
    c0 = SrgbCompress(d, x);
    c1 = SrgbCompress(d, y);
    c2 = SrgbCompress(d, z);
  }
};

// Handles whole blocks only: with n = 10, at most 8 pixels are written and the caller must finish
// the other 2.
void LabFromRgbVector(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  ConvertPixels3(src, dst, n, LabFromRgbOp{});
}

void RgbFromLabVector(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  ConvertPixels3(src, dst, n, RgbFromLabOp{});
}

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color {

// Builds the table of per-target versions that HWY_DYNAMIC_DISPATCH reads, so it belongs in the
// HWY_ONCE part.
HWY_EXPORT(LabFromRgbVector);
HWY_EXPORT(RgbFromLabVector);

void detail::lab_from_rgb_vector(const float* src, float* dst, std::size_t n) {
  // Picks the version for the running CPU at run time.
  HWY_DYNAMIC_DISPATCH(LabFromRgbVector)(src, dst, n);
}

void detail::rgb_from_lab_vector(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromLabVector)(src, dst, n);
}

}  // namespace mivra::imgproc::color
#endif  // HWY_ONCE
