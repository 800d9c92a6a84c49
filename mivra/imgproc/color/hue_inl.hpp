// Per-target vector form of the forward hue (see hue.hpp), included by the
// *_simd.cpp files once per Highway target.
#if defined(MIVRA_IMGPROC_COLOR_HUE_INL_HPP_) == defined(HWY_TARGET_TOGGLE)
#ifdef MIVRA_IMGPROC_COLOR_HUE_INL_HPP_
#undef MIVRA_IMGPROC_COLOR_HUE_INL_HPP_
#else
#define MIVRA_IMGPROC_COLOR_HUE_INL_HPP_
#endif

#include "hwy/highway.h"
#include "mivra/imgproc/color/hue.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::hue {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class D>
struct ExtremesV {
  hn::Vec<D> r, g, b, max, min, delta;
};

template <class D>
HWY_INLINE ExtremesV<D> ExtremesOf(D d, hn::Vec<D> R, hn::Vec<D> G, hn::Vec<D> B) {
  const auto k = hn::Set(d, k1Over255);
  ExtremesV<D> e;
  e.r = hn::Mul(R, k), e.g = hn::Mul(G, k), e.b = hn::Mul(B, k);
  e.max = hn::Max(hn::Max(e.r, e.g), e.b);
  e.min = hn::Min(hn::Min(e.r, e.g), e.b);
  e.delta = hn::Sub(e.max, e.min);
  return e;
}

// The quotient of each branch lies in -1..1, where the red branch's fmod by 6
// is the identity; one division serves all three branches. The red branch adds
// no offset, so a -0 quotient keeps its sign as in the per-pixel form.
template <class D>
HWY_INLINE hn::Vec<D> HueOf(D d, const ExtremesV<D>& e) {
  const auto is_r = hn::Eq(e.max, e.r);
  const auto is_g = hn::Eq(e.max, e.g);
  const auto num = hn::IfThenElse(is_r, hn::Sub(e.g, e.b), hn::IfThenElse(is_g, hn::Sub(e.b, e.r), hn::Sub(e.r, e.g)));
  const auto offset = hn::IfThenElse(is_g, hn::Set(d, 2.0f), hn::Set(d, 4.0f));
  const auto q = hn::Div(num, e.delta);
  const auto k60 = hn::Set(d, 60.0f);
  auto h = hn::IfThenElse(is_r, hn::Mul(q, k60), hn::Mul(hn::Add(q, offset), k60));
  h = hn::IfThenZeroElse(hn::Eq(e.delta, hn::Zero(d)), h);
  h = hn::IfThenElse(hn::Lt(h, hn::Zero(d)), hn::Add(h, hn::Set(d, 360.0f)), h);
  return hn::Mul(h, hn::Set(d, k255Over360));
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::hue
HWY_AFTER_NAMESPACE();

#endif  // include guard toggle
