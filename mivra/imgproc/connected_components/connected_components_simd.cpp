// Vector row of the labelling: one comparison with zero per vector of pixels,
// its mask stored as bits. Vectors hold a multiple of 8 pixels, so each one
// fills whole bytes; the pixels after the last whole vector take the scalar
// definition.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/connected_components/connected_components_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/connected_components/connected_components_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::connected_components::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void NonzeroBits(const std::uint8_t* HWY_RESTRICT p, std::uint8_t* HWY_RESTRICT bits, std::size_t n) {
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  if (lanes % 8 == 0) {
    const auto zero = hn::Zero(d);
    for (; i + lanes <= n; i += lanes) hn::StoreMaskBits(d, hn::Ne(hn::LoadU(d, p + i), zero), bits + i / 8);
  }
#endif
  nonzero_bits_scalar(p + i, bits + i / 8, n - i);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::connected_components::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::connected_components::detail {

HWY_EXPORT(NonzeroBits);

void nonzero_bits_vector(const std::uint8_t* p, std::uint8_t* bits, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(NonzeroBits)(p, bits, n);
}

}  // namespace mivra::imgproc::connected_components::detail
#endif  // HWY_ONCE
