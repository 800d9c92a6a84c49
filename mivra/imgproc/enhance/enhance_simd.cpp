// Vector row of the 8-bit weighted addition: the same f32 products and sums
// as the scalar definition (separate multiplies and adds, never fused), then
// truncation with the same saturation.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/enhance/enhance_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/enhance/enhance_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::enhance::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void AddWeightedRow(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, float alpha,
                    float beta, float gamma) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const std::size_t lanes = hn::Lanes(df);
  const auto va = hn::Set(df, alpha), vb = hn::Set(df, beta), vg = hn::Set(df, gamma);
  const auto zero = hn::Zero(df), top = hn::Set(df, 255.0f);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto fa = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, a + i)));
    const auto fb = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, b + i)));
    const auto t = hn::Add(vg, hn::Add(hn::Mul(va, fa), hn::Mul(vb, fb)));
    // t > 0 is false for NaN, which gives 0 like the scalar rule.
    const auto c = hn::IfThenElseZero(hn::Gt(t, zero), hn::Min(t, top));
    hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, c)), d8, out + i);
  }
  add_weighted_row_scalar(a + i, b + i, out + i, n - i, alpha, beta, gamma);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::enhance::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::enhance::detail {

HWY_EXPORT(AddWeightedRow);

void add_weighted_row_vector(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                             float alpha, float beta, float gamma) {
  HWY_DYNAMIC_DISPATCH(AddWeightedRow)(a, b, out, n, alpha, beta, gamma);
}

}  // namespace mivra::imgproc::enhance::detail
#endif  // HWY_ONCE
