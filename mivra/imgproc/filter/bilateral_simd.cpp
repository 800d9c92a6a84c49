// Vector form of the bilateral filter's rows (Highway, dynamic dispatch):
// one f32 lane per pixel, the colour weight gathered from the table by the
// absolute difference, then the same multiply, add and fused multiply-add per
// offset as the scalar pixel, so the bytes are equal. Two vectors are in
// flight per step to hide the latency of the accumulation chains. Targets
// without a fused multiply-add decline.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/filter/bilateral_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/filter/bilateral_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::filter::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || !HWY_NATIVE_FMA

bool BilateralRow(const std::uint8_t* const*, const float*, const float*, std::size_t, const std::uint8_t*,
                  std::uint8_t*, std::size_t) {
  return false;
}

#else

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using D8 = hn::Rebind<std::uint8_t, DI>;

HWY_INLINE hn::Vec<DI> LoadPixels(const std::uint8_t* p) { return hn::PromoteTo(DI(), hn::LoadU(D8(), p)); }

HWY_INLINE void StoreMean(hn::Vec<DF> num, hn::Vec<DF> sum, std::uint8_t* out) {
  const DF df;
  const auto q = hn::Min(hn::Round(hn::Div(num, sum)), hn::Set(df, 255.0f));
  hn::StoreU(hn::DemoteTo(D8(), hn::ConvertTo(DI(), q)), D8(), out);
}

bool BilateralRow(const std::uint8_t* const* rows, const float* space, const float* colour, std::size_t n,
                  const std::uint8_t* centre, std::uint8_t* out, std::size_t end) {
  const DF df;
  const std::size_t N = hn::Lanes(df);
  std::size_t x = 0;
  for (; x + 2 * N <= end; x += 2 * N) {
    const auto c0 = LoadPixels(centre + x), c1 = LoadPixels(centre + x + N);
    auto sum0 = hn::Zero(df), num0 = hn::Zero(df), sum1 = sum0, num1 = num0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = rows[i] + x;
      const auto sp = hn::Set(df, space[i]);
      const auto v0 = LoadPixels(p), v1 = LoadPixels(p + N);
      const auto w0 = hn::Mul(sp, hn::GatherIndex(df, colour, hn::Abs(hn::Sub(v0, c0))));
      const auto w1 = hn::Mul(sp, hn::GatherIndex(df, colour, hn::Abs(hn::Sub(v1, c1))));
      sum0 = hn::Add(sum0, w0);
      sum1 = hn::Add(sum1, w1);
      num0 = hn::MulAdd(hn::ConvertTo(df, v0), w0, num0);
      num1 = hn::MulAdd(hn::ConvertTo(df, v1), w1, num1);
    }
    StoreMean(num0, sum0, out + x);
    StoreMean(num1, sum1, out + x + N);
  }
  for (; x < end; x += N) {
    const auto c = LoadPixels(centre + x);
    auto sum = hn::Zero(df), num = hn::Zero(df);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = LoadPixels(rows[i] + x);
      const auto wgt = hn::Mul(hn::Set(df, space[i]), hn::GatherIndex(df, colour, hn::Abs(hn::Sub(v, c))));
      sum = hn::Add(sum, wgt);
      num = hn::MulAdd(hn::ConvertTo(df, v), wgt, num);
    }
    StoreMean(num, sum, out + x);
  }
  return true;
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::filter::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::filter::detail {

HWY_EXPORT(BilateralRow);

bool bilateral_row_vector(const std::uint8_t* const* rows, const float* space, const float* colour, std::size_t n,
                          const std::uint8_t* centre, std::uint8_t* out, std::size_t end) {
  return HWY_DYNAMIC_DISPATCH(BilateralRow)(rows, space, colour, n, centre, out, end);
}

}  // namespace mivra::imgproc::filter::detail
#endif  // HWY_ONCE
