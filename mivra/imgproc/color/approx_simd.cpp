// Four-lane entries of the power and cube-root approximations.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/approx_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "mivra/imgproc/color/approx-inl.h"
#include "mivra/imgproc/color/approx.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {

// Four values through vectors of at most four lanes (one lane on a scalar
// target): the same per-lane arithmetic as the image kernels.
template <class Op>
HWY_INLINE std::array<float, 4> Map4(const std::array<float, 4>& in, const Op& op) {
  const hn::CappedTag<float, 4> d;
  std::array<float, 4> out{};
  for (std::size_t i = 0; i < 4; i += hn::Lanes(d)) hn::StoreU(op(d, hn::LoadU(d, in.data() + i)), d, out.data() + i);
  return out;
}

std::array<float, 4> PowfApproxX4(const std::array<float, 4>& t, float k) {
  return Map4(t, [k](auto d, auto v) HWY_ATTR { return PowfApprox(d, v, hn::Set(d, k)); });
}

std::array<float, 4> CbrtfApproxX4(const std::array<float, 4>& t) {
  return Map4(t, [](auto d, auto v) HWY_ATTR { return CbrtfApprox(d, v); });
}

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color {

HWY_EXPORT(PowfApproxX4);
HWY_EXPORT(CbrtfApproxX4);

std::array<float, 4> powf_approx_x4(const std::array<float, 4>& t, float k) {
  return HWY_DYNAMIC_DISPATCH(PowfApproxX4)(t, k);
}

std::array<float, 4> cbrtf_approx_x4(const std::array<float, 4>& t) { return HWY_DYNAMIC_DISPATCH(CbrtfApproxX4)(t); }

}  // namespace mivra::imgproc::color
#endif  // HWY_ONCE
