// Vector forms of the SIFT approximations: each lane runs the one-element
// definition of hal.cpp step by step (same clamps, rounding, fused steps and
// table), so the buffers hold exactly the scalar values.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for the enabled targets, so the code up to
// HWY_AFTER_NAMESPACE is compiled once per target.
#define HWY_TARGET_INCLUDE "mivra/features/sift/hal_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/features/sift/hal.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::features::sift {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_NATIVE_FMA && HWY_TARGET != HWY_SCALAR

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;

// Works in place, whole vectors first and then the last n % N values through exp_approx. With n =
// 10 and N = 4, eight values take the vector path and two the scalar one.
void ExpBatch(float* HWY_RESTRICT v, std::size_t n) {
  const DF d;
  const DI di;
  const std::size_t N = hn::Lanes(d);
  const ExpConsts& c = kExpC;
  const float* tab = exp_tab().data();
  const auto lo = hn::Set(d, c.lower), hi = hn::Set(d, c.upper), pre = hn::Set(d, c.prescale);
  const auto post = hn::Set(d, c.postscale);
  const auto a1 = hn::Set(d, c.a1), a2 = hn::Set(d, c.a2), a3 = hn::Set(d, c.a3), a4 = hn::Set(d, c.a4);
  const auto umin = hn::Set(di, -127), umax = hn::Set(di, 128), bias = hn::Set(di, 127), m63 = hn::Set(di, 63);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    auto x = hn::LoadU(d, v + i);
    // A comparison with NaN is false, so such a lane keeps x; a Min/Max pair could return the
    // bound instead.
    x = hn::IfThenElse(hn::Lt(x, lo), lo, x);
    x = hn::IfThenElse(hn::Gt(x, hi), hi, x);
    const auto xs = hn::Mul(x, pre);
    const auto tf = hn::Round(xs);
    // NaN lanes convert to some integer; their result is NaN through o.
    const auto t = hn::ConvertTo(di, tf);
    auto u = hn::ShiftRight<6>(t);
    const auto o = hn::Mul(hn::Sub(xs, tf), post);
    auto p = hn::Add(a1, o);
    p = hn::MulAdd(p, o, a2);
    p = hn::MulAdd(p, o, a3);
    p = hn::MulAdd(p, o, a4);
    // Clamped before the shift, so that u + 127 lies in 0..255 and fits the exponent field without
    // reaching the sign bit.
    u = hn::Min(hn::Max(u, umin), umax);
    const auto scale = hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(u, bias)));
    // The mask keeps each index in 0..63, even for the integer a NaN lane turned into, so the
    // gather stays inside the table.
    const auto tv = hn::GatherIndex(d, tab, hn::And(t, m63));
    hn::StoreU(hn::Mul(p, hn::Mul(tv, scale)), d, v + i);
  }
  for (; i < n; ++i) v[i] = exp_approx(v[i]);
}

void MagnitudeAngle(const float* HWY_RESTRICT dx, const float* HWY_RESTRICT dy, float* HWY_RESTRICT mag,
                    float* HWY_RESTRICT ang, std::size_t n) {
  const DF d;
  const std::size_t N = hn::Lanes(d);
  const AtanConsts& k = kAtanC;
  const auto p1 = hn::Set(d, k.p1), p3 = hn::Set(d, k.p3), p5 = hn::Set(d, k.p5), p7 = hn::Set(d, k.p7);
  const auto eps = hn::Set(d, k.eps), one = hn::Set(d, 1.0f), zero = hn::Zero(d);
  const auto k90 = hn::Set(d, 90.0f), k180 = hn::Set(d, 180.0f), k360 = hn::Set(d, 360.0f);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto x = hn::LoadU(d, dx + i), y = hn::LoadU(d, dy + i);
    hn::StoreU(hn::Sqrt(hn::MulAdd(x, x, hn::Mul(y, y))), d, mag + i);
    const auto ax = hn::Abs(x), ay = hn::Abs(y);
    const auto mn = hn::IfThenElse(hn::Lt(ax, ay), ax, ay);
    const auto mx = hn::IfThenElse(hn::Gt(ax, ay), ax, ay);
    const auto c = hn::Mul(mn, hn::Div(one, hn::Add(mx, eps)));
    const auto c2 = hn::Mul(c, c);
    auto t = hn::MulAdd(c2, p7, p5);
    t = hn::MulAdd(c2, t, p3);
    t = hn::MulAdd(c2, t, p1);
    auto a = hn::Mul(c, t);
    // The three folds must run in this order: (-1, -1) starts near 45, becomes 135 because x < 0,
    // then 225 because y < 0.
    a = hn::IfThenElse(hn::Gt(ay, ax), hn::Sub(k90, a), a);
    a = hn::IfThenElse(hn::Lt(x, zero), hn::Sub(k180, a), a);
    a = hn::IfThenElse(hn::Lt(y, zero), hn::Sub(k360, a), a);
    hn::StoreU(a, d, ang + i);
  }
  // A vector load here would read past n; the scalar form gives the same values.
  if (i < n) magnitude_angle_scalar(dx + i, dy + i, mag + i, ang + i, n - i);
}

#else

// Targets without a native fused multiply-add take the scalar path, since a separate multiply and
// add would round twice and change the last bits.
void ExpBatch(float* v, std::size_t n) { exp_batch_scalar(std::span<float>(v, n)); }
void MagnitudeAngle(const float* dx, const float* dy, float* mag, float* ang, std::size_t n) {
  magnitude_angle_scalar(dx, dy, mag, ang, n);
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::features::sift
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::features::sift {

// HWY_EXPORT builds the table of per-target versions from which the dispatch below picks at run
// time, so it belongs in the part compiled only once.
HWY_EXPORT(ExpBatch);
HWY_EXPORT(MagnitudeAngle);

void exp_batch(std::span<float> values) { HWY_DYNAMIC_DISPATCH(ExpBatch)(values.data(), values.size()); }

void magnitude_angle(const float* dx, const float* dy, float* mag, float* ang, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(MagnitudeAngle)(dx, dy, mag, ang, n);
}

}  // namespace mivra::features::sift
#endif
