// Vector form of the descriptor's per-sample bins: each lane runs the scalar
// definition's steps (floors, the NaN-to-0 and saturating conversions, the
// orientation wrap, the rounded products and differences of the trilinear
// split), so the cells and parts equal the scalar ones. The histogram sums
// stay scalar, in sample order.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/features/sift/descriptor_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/features/sift/descriptor.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::features::sift {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void DescriptorBins(const float* HWY_RESTRICT rbin, const float* HWY_RESTRICT cbin, const float* HWY_RESTRICT ang,
                    const float* HWY_RESTRICT mag, const float* HWY_RESTRICT weight, float ori, std::size_t n,
                    std::int32_t* HWY_RESTRICT bin, float* HWY_RESTRICT parts) {
  std::size_t k = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const std::size_t N = hn::Lanes(d);
  const auto vori = hn::Set(d, ori), per_degree = hn::Set(d, detail::kBinsPerDegree);
  const auto one = hn::Set(di, 1), six = hn::Set(di, 6), ten = hn::Set(di, 10), eight = hn::Set(di, 8);
  const auto seven = hn::Set(di, 7), zero = hn::Zero(di);
  // Saturating conversion with NaN to 0, as core::saturate_cast.
  const auto to_int = [&](auto f) { return hn::ConvertTo(di, hn::IfThenZeroElse(hn::IsNaN(f), f)); };
  for (; k + N <= n; k += N) {
    const auto rb = hn::LoadU(d, rbin + k), cb = hn::LoadU(d, cbin + k);
    const auto ob = hn::Mul(hn::Sub(hn::LoadU(d, ang + k), vori), per_degree);
    const auto rf0 = hn::Floor(rb), cf0 = hn::Floor(cb), of0 = hn::Floor(ob);
    const auto r0 = to_int(rf0), c0 = to_int(cf0);
    auto o0 = to_int(of0);
    const auto rf = hn::Sub(rb, rf0), cf = hn::Sub(cb, cf0), of = hn::Sub(ob, of0);
    o0 = hn::IfThenElse(hn::Lt(o0, zero), hn::Add(o0, eight), o0);
    o0 = hn::IfThenElse(hn::Gt(o0, seven), hn::Sub(o0, eight), o0);
    const auto m = hn::Mul(hn::LoadU(d, mag + k), hn::LoadU(d, weight + k));
    const auto v_r1 = hn::Mul(m, rf), v_r0 = hn::Sub(m, v_r1);
    const auto v_rc11 = hn::Mul(v_r1, cf), v_rc10 = hn::Sub(v_r1, v_rc11);
    const auto v_rc01 = hn::Mul(v_r0, cf), v_rc00 = hn::Sub(v_r0, v_rc01);
    const auto v111 = hn::Mul(v_rc11, of), v110 = hn::Sub(v_rc11, v111);
    const auto v101 = hn::Mul(v_rc10, of), v100 = hn::Sub(v_rc10, v101);
    const auto v011 = hn::Mul(v_rc01, of), v010 = hn::Sub(v_rc01, v011);
    const auto v001 = hn::Mul(v_rc00, of), v000 = hn::Sub(v_rc00, v001);
    const auto cell = hn::Add(hn::Mul(hn::Add(hn::Add(hn::Mul(hn::Add(r0, one), six), c0), one), ten), o0);
    hn::StoreU(cell, di, bin + k);
    hn::StoreU(v000, d, parts + k);
    hn::StoreU(v001, d, parts + n + k);
    hn::StoreU(v010, d, parts + 2 * n + k);
    hn::StoreU(v011, d, parts + 3 * n + k);
    hn::StoreU(v100, d, parts + 4 * n + k);
    hn::StoreU(v101, d, parts + 5 * n + k);
    hn::StoreU(v110, d, parts + 6 * n + k);
    hn::StoreU(v111, d, parts + 7 * n + k);
  }
#endif
  detail::descriptor_bins_scalar(rbin, cbin, ang, mag, weight, ori, k, n, bin, parts);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::features::sift
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::features::sift {

HWY_EXPORT(DescriptorBins);

namespace detail {
void descriptor_bins(const float* rbin, const float* cbin, const float* ang, const float* mag, const float* weight,
                     float ori, std::size_t n, std::int32_t* bin, float* parts) {
  HWY_DYNAMIC_DISPATCH(DescriptorBins)(rbin, cbin, ang, mag, weight, ori, n, bin, parts);
}
}  // namespace detail

}  // namespace mivra::features::sift
#endif
