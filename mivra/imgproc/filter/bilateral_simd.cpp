// Vector form of the bilateral filter's interior columns (Highway, dynamic
// dispatch): one f32 lane per pixel, the colour weight gathered from the
// table by the absolute difference, then the same multiply, add and fused
// multiply-add per offset as the scalar pixel, so the bytes are equal.
// Targets without a fused multiply-add decline and leave the columns to the
// scalar pixel.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/filter/bilateral_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <vector>

#include "mivra/imgproc/filter/bilateral_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::filter::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || !HWY_NATIVE_FMA

bool BilateralInterior(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t, std::size_t, std::size_t,
                       std::size_t, const BilateralTables&) {
  return false;
}

#else

bool BilateralInterior(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h, std::size_t y,
                       std::size_t x0, std::size_t x1, const BilateralTables& t) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(di)> d8;
  const std::size_t N = hn::Lanes(df);
  const std::size_t n = t.order.size();
  const auto sw = static_cast<std::ptrdiff_t>(w), sh = static_cast<std::ptrdiff_t>(h);
  // Per visited offset: where column 0 of its neighbour row starts (shifted
  // by dx), and its space weight.
  std::vector<std::ptrdiff_t> start(n);
  std::vector<float> sp(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [dy, dx] = t.offsets[t.order[i]];
    start[i] = reflect101(static_cast<std::ptrdiff_t>(y) + dy, sh) * sw + dx;
    sp[i] = t.space[t.order[i]];
  }
  const std::uint8_t* centre = src + static_cast<std::ptrdiff_t>(y) * sw;
  const float* colour = t.colour.data();
  const auto max_byte = hn::Set(df, 255.0f);
  for (std::size_t x = x0; x < x1; x += N) {
    const auto c = hn::PromoteTo(di, hn::LoadU(d8, centre + x));
    auto sum = hn::Zero(df), num = hn::Zero(df);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = hn::PromoteTo(di, hn::LoadU(d8, src + (start[i] + static_cast<std::ptrdiff_t>(x))));
      const auto cw = hn::GatherIndex(df, colour, hn::Abs(hn::Sub(v, c)));
      const auto wgt = hn::Mul(hn::Set(df, sp[i]), cw);
      sum = hn::Add(sum, wgt);
      num = hn::MulAdd(hn::ConvertTo(df, v), wgt, num);
    }
    const auto q = hn::Min(hn::Round(hn::Div(num, sum)), max_byte);
    hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, q)), d8, out + x);
  }
  return true;
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::filter::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::filter::detail {

HWY_EXPORT(BilateralInterior);

bool bilateral_interior_vector(const std::uint8_t* src, std::uint8_t* out, std::size_t w, std::size_t h,
                               std::size_t y, std::size_t x0, std::size_t x1, const BilateralTables& t) {
  return HWY_DYNAMIC_DISPATCH(BilateralInterior)(src, out, w, h, y, x0, x1, t);
}

}  // namespace mivra::imgproc::filter::detail
#endif  // HWY_ONCE
