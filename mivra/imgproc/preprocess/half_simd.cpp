// Vector version of half_from_float: the same integer steps on 32-bit lanes
// (sign split, rebias with round-to-even carry, the 0.5 addition for
// subnormals, the special values), then a narrowing store. Exact on every
// target, unlike hardware conversions that differ in NaN handling or that the
// portable targets emulate by truncation.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/preprocess/half_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/preprocess/half.hpp"
#include "mivra/imgproc/preprocess/half_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::preprocess {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void HalfFromFloat(const float* src, std::uint16_t* dst, std::size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::Rebind<std::uint16_t, decltype(di)> dh;
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto bits = hn::BitCast(du, hn::LoadU(df, src + i));
    const auto sign = hn::And(bits, hn::Set(du, 0x80000000u));
    const auto a = hn::Xor(bits, sign);
    const auto ai = hn::BitCast(di, a);  // non-negative: signed compares are exact
    const auto normal = hn::ShiftRight<13>(
        hn::Add(hn::Add(a, hn::Set(du, 0xC8000FFFu)), hn::And(hn::ShiftRight<13>(a), hn::Set(du, 1u))));
    const auto subnormal =
        hn::Sub(hn::BitCast(du, hn::Add(hn::BitCast(df, a), hn::Set(df, 0.5f))), hn::Set(du, 0x3F000000u));
    const auto nan = hn::Or(hn::Set(du, 0x7E00u), hn::And(hn::ShiftRight<13>(a), hn::Set(du, 0x3FFu)));
    const auto special =
        hn::IfThenElse(hn::RebindMask(du, hn::Gt(ai, hn::Set(di, 0x7F800000))), nan, hn::Set(du, 0x7C00u));
    auto h = hn::IfThenElse(hn::RebindMask(du, hn::Lt(ai, hn::Set(di, 0x38800000))), subnormal, normal);
    h = hn::IfThenElse(hn::RebindMask(du, hn::Gt(ai, hn::Set(di, 0x477FFFFF))), special, h);
    h = hn::Or(h, hn::ShiftRight<16>(sign));
    hn::StoreU(hn::DemoteTo(dh, hn::BitCast(di, h)), dh, dst + i);
  }
  detail::half_from_float_row_scalar(src + i, dst + i, n - i);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::preprocess
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::preprocess {

HWY_EXPORT(HalfFromFloat);

void detail::half_from_float_row_vector(const float* src, std::uint16_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(HalfFromFloat)(src, dst, n);
}

}  // namespace mivra::imgproc::preprocess
#endif
