// Vector sweeps of the colour jitter. Each gives exactly the bytes of its
// scalar definition: the integer steps are the same integer operations, and
// the float steps the same separately rounded products and sums per lane
// (never fused), followed by the same saturation to bytes.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/jitter/color_jitter_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>

#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/jitter/color_jitter.hpp"
#include "mivra/imgproc/simd/vbmi.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::jitter::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

std::uint64_t SumRow(const std::uint8_t* src, std::size_t n) {
  const hn::ScalableTag<std::uint8_t> d;
  const hn::Repartition<std::uint64_t, decltype(d)> d64;
  const std::size_t lanes = hn::Lanes(d);
  auto acc = hn::Zero(d64);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) acc = hn::Add(acc, hn::SumsOf8(hn::LoadU(d, src + i)));
  return hn::GetLane(hn::SumOfLanes(d64, acc)) + sum_scalar(src + i, n - i);
}

void BrightenRow(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::int32_t offset) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto step = hn::Set(d, static_cast<std::uint8_t>(std::min(offset < 0 ? -offset : offset, 255)));
  std::size_t i = 0;
  if (offset >= 0) {
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::SaturatedAdd(hn::LoadU(d, src + i), step), d, dst + i);
  } else {
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::SaturatedSub(hn::LoadU(d, src + i), step), d, dst + i);
  }
  brighten_scalar(src + i, dst + i, n - i, offset);
}

// Lanes of f32 to bytes: 0 below zero or NaN (x > 0 is false), 255 above,
// otherwise truncated.
template <class DF, class D8>
HWY_INLINE hn::Vec<D8> ToBytes(DF df, D8 d8, hn::Vec<DF> x) {
  const hn::RebindToSigned<DF> di;
  const auto c = hn::IfThenElseZero(hn::Gt(x, hn::Zero(df)), hn::Min(x, hn::Set(df, 255.0f)));
  return hn::DemoteTo(d8, hn::ConvertTo(di, c));
}

void TableRow(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, float o, float g, float m) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const std::size_t lanes = hn::Lanes(df);
  const auto vo = hn::Set(df, o), vg = hn::Set(df, g), vm = hn::Set(df, m);
#if HWY_TARGET == HWY_AVX3
  if (simd::cpu_has_vbmi()) {
    alignas(64) std::uint8_t table[256];
    for (int j = 0; j < 256; ++j) table[j] = core::saturate_trunc_u8(m + (((o + static_cast<float>(j)) - m) * g));
    simd::lut_vbmi(src, dst, n, table);
    return;
  }
#endif
  std::size_t i = 0;
  // Each byte takes the table's value at its index, computed in place.
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, src + i)));
    const auto x = hn::Add(vm, hn::Mul(hn::Sub(hn::Add(vo, v), vm), vg));
    hn::StoreU(ToBytes(df, d8, x), d8, dst + i);
  }
  for (; i < n; ++i) dst[i] = core::saturate_trunc_u8(m + (((o + static_cast<float>(src[i])) - m) * g));
}

// Q8 saturation in 16-bit lanes. grey = (77 r + 150 g + 29 b) >> 8 fits in
// u16. The 32-bit product P = d * S8 is split into its signed high half h and
// unsigned low half l, and (P + 128) >> 8 = 256 h + (l >> 8) + bit 7 of l,
// which fits in i16 (|d| <= 255, S8 in the i16 range); wrapping arithmetic
// then gives it exactly. grey + t saturates at the i16 limits and the
// saturating demotion to bytes is the clamp to 0..255.
void SaturateQ8Row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, std::int32_t s8) {
  const hn::ScalableTag<std::int16_t> di;
  const hn::RebindToUnsigned<decltype(di)> du;
  const hn::Rebind<std::uint8_t, decltype(di)> d8;
  const std::size_t lanes = hn::Lanes(di);
  const auto k77 = hn::Set(du, 77), k150 = hn::Set(du, 150), k29 = hn::Set(du, 29), one = hn::Set(du, 1);
  const auto vs = hn::Set(di, static_cast<std::int16_t>(s8));
  std::size_t p = 0;
  for (; p + lanes <= pixels; p += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, src + 3 * p, r8, g8, b8);
    const auto r = hn::PromoteTo(du, r8), g = hn::PromoteTo(du, g8), b = hn::PromoteTo(du, b8);
    const auto grey_u = hn::ShiftRight<8>(hn::Add(hn::Add(hn::Mul(r, k77), hn::Mul(g, k150)), hn::Mul(b, k29)));
    const auto grey = hn::BitCast(di, grey_u);
    const auto channel = [&](hn::Vec<decltype(du)> v) {
      const auto d = hn::Sub(hn::BitCast(di, v), grey);
      const auto lo = hn::BitCast(du, hn::Mul(d, vs));
      const auto hi = hn::MulHigh(d, vs);
      const auto low_part = hn::Add(hn::ShiftRight<8>(lo), hn::And(hn::ShiftRight<7>(lo), one));
      const auto t = hn::Add(hn::ShiftLeft<8>(hi), hn::BitCast(di, low_part));
      return hn::DemoteTo(d8, hn::SaturatedAdd(grey, t));
    };
    hn::StoreInterleaved3(channel(r), channel(g), channel(b), d8, dst + 3 * p);
  }
  saturate_q8_scalar(src + 3 * p, dst + 3 * p, pixels - p, s8);
}

void HueRow(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, const std::array<float, 3>& k) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const std::size_t lanes = hn::Lanes(df);
  // Non-finite coefficients (a non-finite hue) make every value NaN: the
  // scalar rule maps those to 0. Finite ones keep |value| below 3 * 255, so
  // truncation to i32 and the saturating demotion are the byte rule.
  if (!(std::isfinite(k[0]) && std::isfinite(k[1]) && std::isfinite(k[2]))) {
    hue_scalar(src, dst, pixels, k);
    return;
  }
  const auto a = hn::Set(df, k[0]), d1 = hn::Set(df, k[1]), d2 = hn::Set(df, k[2]);
  const auto to_bytes = [&](hn::Vec<decltype(df)> x) { return hn::DemoteTo(d8, hn::ConvertTo(di, x)); };
  std::size_t p = 0;
  for (; p + lanes <= pixels; p += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, src + 3 * p, r8, g8, b8);
    const auto c0 = hn::ConvertTo(df, hn::PromoteTo(di, r8));
    const auto c1 = hn::ConvertTo(df, hn::PromoteTo(di, g8));
    const auto c2 = hn::ConvertTo(df, hn::PromoteTo(di, b8));
    const auto o0 = hn::Add(hn::Add(hn::Mul(a, c0), hn::Mul(d1, c1)), hn::Mul(d2, c2));
    const auto o1 = hn::Add(hn::Add(hn::Mul(d2, c0), hn::Mul(a, c1)), hn::Mul(d1, c2));
    const auto o2 = hn::Add(hn::Add(hn::Mul(d1, c0), hn::Mul(d2, c1)), hn::Mul(a, c2));
    hn::StoreInterleaved3(to_bytes(o0), to_bytes(o1), to_bytes(o2), d8, dst + 3 * p);
  }
  hue_scalar(src + 3 * p, dst + 3 * p, pixels - p, k);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::jitter::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::jitter::detail {


HWY_EXPORT(SumRow);
HWY_EXPORT(BrightenRow);
HWY_EXPORT(TableRow);
HWY_EXPORT(SaturateQ8Row);
HWY_EXPORT(HueRow);

std::uint64_t sum_vector(const std::uint8_t* src, std::size_t n) { return HWY_DYNAMIC_DISPATCH(SumRow)(src, n); }

void brighten_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::int32_t offset) {
  HWY_DYNAMIC_DISPATCH(BrightenRow)(src, dst, n, offset);
}

void table_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, float o, float g, float m) {
  HWY_DYNAMIC_DISPATCH(TableRow)(src, dst, n, o, g, m);
}

void saturate_q8_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, std::int32_t s8) {
  HWY_DYNAMIC_DISPATCH(SaturateQ8Row)(src, dst, pixels, s8);
}

void hue_vector(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, const std::array<float, 3>& k) {
  HWY_DYNAMIC_DISPATCH(HueRow)(src, dst, pixels, k);
}

}  // namespace mivra::imgproc::jitter::detail
#endif  // HWY_ONCE
