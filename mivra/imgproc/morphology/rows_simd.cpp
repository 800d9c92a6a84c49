// Vector min/max of byte rows. A vector is loaded from both inputs before the
// store, so in-place use with `b` after `out` stays exact (see rows.hpp).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/morphology/rows_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/morphology/rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::morphology::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <bool kMax>
HWY_INLINE void Rows(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    const auto a0 = hn::LoadU(d, a + i), b0 = hn::LoadU(d, b + i);
    const auto a1 = hn::LoadU(d, a + i + lanes), b1 = hn::LoadU(d, b + i + lanes);
    hn::StoreU(kMax ? hn::Max(a0, b0) : hn::Min(a0, b0), d, out + i);
    hn::StoreU(kMax ? hn::Max(a1, b1) : hn::Min(a1, b1), d, out + i + lanes);
  }
  for (; i + lanes <= n; i += lanes) {
    const auto va = hn::LoadU(d, a + i), vb = hn::LoadU(d, b + i);
    hn::StoreU(kMax ? hn::Max(va, vb) : hn::Min(va, vb), d, out + i);
  }
  for (; i < n; ++i) out[i] = kMax ? (a[i] > b[i] ? a[i] : b[i]) : (a[i] < b[i] ? a[i] : b[i]);
}

void MinRows(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  Rows<false>(out, a, b, n);
}
void MaxRows(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  Rows<true>(out, a, b, n);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::morphology::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::morphology::detail {

HWY_EXPORT(MinRows);
HWY_EXPORT(MaxRows);

void min_rows_vector(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(MinRows)(out, a, b, n);
}
void max_rows_vector(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(MaxRows)(out, a, b, n);
}

}  // namespace mivra::imgproc::morphology::detail
#endif  // HWY_ONCE
