// Vector blend of CLAHE. The four table bytes of a pixel come from one 32-bit
// gather of its run's packed entries. Targets without a fused multiply-add
// (SSE4, the emulated ones) take the scalar definition, because an unfused
// product and sum would round differently.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/clahe/clahe_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/clahe/clahe_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::clahe::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void BlendRun(const std::uint8_t* src, std::uint8_t* dst, std::size_t x0, std::size_t x1, const std::uint32_t* packed,
              const float* xa, const float* xa1, float ya, float ya1) {
#if HWY_NATIVE_FMA
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(di)> d8;
  const std::size_t n = hn::Lanes(df);
  const auto vya = hn::Set(df, ya), vya1 = hn::Set(df, ya1);
  const auto mask = hn::Set(di, 0xFF);
  const auto* table = reinterpret_cast<const std::int32_t*>(packed);
  std::size_t x = x0;
  for (; x + n <= x1; x += n) {
    const auto v = hn::PromoteTo(di, hn::LoadU(d8, src + x));
    const auto e = hn::GatherIndex(di, table, v);
    const auto a = hn::ConvertTo(df, hn::And(e, mask));
    const auto b = hn::ConvertTo(df, hn::And(hn::ShiftRight<8>(e), mask));
    const auto c = hn::ConvertTo(df, hn::And(hn::ShiftRight<16>(e), mask));
    const auto d = hn::ConvertTo(df, hn::And(hn::ShiftRight<24>(e), mask));
    const auto wa = hn::LoadU(df, xa + x), wa1 = hn::LoadU(df, xa1 + x);
    const auto top = hn::MulAdd(a, wa1, hn::Mul(wa, b));
    const auto bottom = hn::MulAdd(c, wa1, hn::Mul(wa, d));
    const auto res = hn::MulAdd(top, vya1, hn::Mul(vya, bottom));
    const auto q = hn::Min(hn::Max(hn::NearestInt(res), hn::Zero(di)), hn::Set(di, 255));
    hn::StoreU(hn::DemoteTo(d8, q), d8, dst + x);
  }
  blend_run_scalar(src, dst, x, x1, packed, xa, xa1, ya, ya1);
#else
  blend_run_scalar(src, dst, x0, x1, packed, xa, xa1, ya, ya1);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::clahe::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::clahe::detail {

HWY_EXPORT(BlendRun);

void blend_run_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t x0, std::size_t x1,
                      const std::uint32_t* packed, const float* xa, const float* xa1, float ya, float ya1) {
  HWY_DYNAMIC_DISPATCH(BlendRun)(src, dst, x0, x1, packed, xa, xa1, ya, ya1);
}

}  // namespace mivra::imgproc::clahe::detail
#endif  // HWY_ONCE
