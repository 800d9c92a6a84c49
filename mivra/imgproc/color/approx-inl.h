// Vector approximations of t^k and of the cube root, for the sRGB transfer and
// the CIE conversions. Every lane depends on its own input only, so the result
// of a lane is the same for any vector width of a target.

#if defined(MIVRA_IMGPROC_COLOR_APPROX_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef MIVRA_IMGPROC_COLOR_APPROX_INL_H_
#undef MIVRA_IMGPROC_COLOR_APPROX_INL_H_
#else
#define MIVRA_IMGPROC_COLOR_APPROX_INL_H_
#endif

#include <bit>
#include <cstdint>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class D>
HWY_INLINE hn::Vec<D> SetBits(D d, std::uint32_t bits) {
  return hn::Set(d, std::bit_cast<float>(bits));
}

// t^k as 2^(k * log2 t) for t > 0. log2 of the mantissa m in [1, 2) is a
// degree-4 polynomial fitted on that interval, added to the unbiased exponent;
// 2^f on [0, 1) is a degree-3 polynomial; the integer part of the exponent is
// written straight into the exponent field. k * log2 t is clamped to
// [-126, 126], so the result is finite and positive. Absolute error below
// 3.5e-4 for t^2.4 and 1.5e-4 for t^(1/2.4) on the sRGB range.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V PowfApprox(D d, V t, V k) {
  const hn::RebindToSigned<D> di;
  const auto bits = hn::BitCast(di, t);
  const V e = hn::ConvertTo(d, hn::Sub(hn::ShiftRight<23>(bits), hn::Set(di, 127)));
  const V m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(di, 0x007FFFFF)), hn::Set(di, 0x3F800000)));
  V l = hn::MulAdd(SetBits(d, 0xBDA21996u), m, SetBits(d, 0x3F20FA11u));
  l = hn::MulAdd(l, m, SetBits(d, 0xC0053017u));
  l = hn::MulAdd(l, m, SetBits(d, 0x4080E86Eu));
  l = hn::MulAdd(l, m, SetBits(d, 0xC01FCB24u));
  V y = hn::Mul(hn::Add(l, e), k);
  y = hn::Min(hn::Max(y, hn::Set(d, -126.0f)), hn::Set(d, 126.0f));
  const V n = hn::Floor(y);
  const V f = hn::Sub(y, n);
  V q = hn::MulAdd(SetBits(d, 0x3DA1D535u), f, SetBits(d, 0x3E658167u));
  q = hn::MulAdd(q, f, SetBits(d, 0x3F326403u));
  q = hn::MulAdd(q, f, SetBits(d, 0x3F7FF3ADu));
  const V scale = hn::BitCast(d, hn::Add(hn::ShiftLeft<23>(hn::ConvertTo(di, n)), hn::Set(di, 0x3F800000)));
  return hn::Mul(q, scale);
}

// Cube root for t >= 0 (0 for t = 0): a bit-level first estimate (the bit
// pattern read as an integer, divided by 3, plus a magic bias) and one Halley
// step y1 = y0 * (2t + y0^3) / (t + 2*y0^3). Relative error below 2.3e-5 for t
// from 0.008856 to 1.2. The quotient is a true division: reciprocal estimates
// differ between instruction sets and vector widths, and a lane's result must
// not depend on the width of the vector that carries it.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V CbrtfApprox(D d, V t) {
  const hn::RebindToSigned<D> di;
  // The bit pattern of t >= 0 is below 2^31, so the signed conversions act as
  // the unsigned ones would.
  const V as_number = hn::ConvertTo(d, hn::BitCast(di, t));
  const auto third = hn::ConvertTo(di, hn::Mul(as_number, SetBits(d, 0x3EAAAAABu)));
  const V y0 = hn::BitCast(d, hn::Add(third, hn::Set(di, 0x2A514067)));
  const V c = hn::Mul(hn::Mul(y0, y0), y0);
  const V num = hn::Add(hn::Add(t, t), c);
  const V den = hn::Add(t, hn::Add(c, c));
  const V y1 = hn::Mul(hn::Div(num, den), y0);
  return hn::IfThenElseZero(hn::Gt(t, hn::Zero(d)), y1);
}

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard
