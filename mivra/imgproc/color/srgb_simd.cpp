// Vector paths of the sRGB transfer kernels (Highway, dynamic dispatch).
#undef HWY_TARGET_INCLUDE
// Must name this very file: foreach_target.h includes it again for each extra compiled target.
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/srgb_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "mivra/imgproc/color/cie_internal.hpp"
#include "mivra/imgproc/color/matrix-inl.h"
#include "mivra/imgproc/color/srgb-inl.h"

// The code down to HWY_AFTER_NAMESPACE is compiled once per target, and HWY_NAMESPACE differs each
// time so that the copies do not collide.
HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {

// The transfer function applied to each channel alone.
template <bool kExpand>
struct TransferOp {
  template <class D, class V>
  HWY_INLINE V Apply(D d, V c) const {
    if constexpr (kExpand) return SrgbExpand(d, c);
    else return SrgbCompress(d, c);
  }
  template <class D, class V>
  HWY_INLINE void operator()(D d, V& c0, V& c1, V& c2) const {
    // The channels are overwritten in place, which is fine in any order because none of them reads
    // another.
    c0 = Apply(d, c0);
    c1 = Apply(d, c1);
    c2 = Apply(d, c2);
  }
};

// HWY_RESTRICT promises the compiler that src and dst do not overlap.
void LinearRgbFromRgbVector(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  ConvertPixels3(src, dst, n, TransferOp<true>{});
}

void RgbFromLinearRgbVector(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  ConvertPixels3(src, dst, n, TransferOp<false>{});
}

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color {

// Builds the table of per-target functions that HWY_DYNAMIC_DISPATCH selects from at run time. It
// sits under HWY_ONCE because a second definition would break the build.
HWY_EXPORT(LinearRgbFromRgbVector);
HWY_EXPORT(RgbFromLinearRgbVector);

void detail::linear_rgb_from_rgb_vector(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(LinearRgbFromRgbVector)(src, dst, n);
}

void detail::rgb_from_linear_rgb_vector(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromLinearRgbVector)(src, dst, n);
}

}  // namespace mivra::imgproc::color
#endif  // HWY_ONCE
