// Vector rows of the padding. A side block is two 16-byte loads of its source
// window and one byte lookup into each, merged (the row's middle is copied by
// simd::copy_row_vector). Blocks without a window and the bytes after the last
// whole block or vector take the scalar definitions.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/padding/padding_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>

#include "mivra/imgproc/padding/padding_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::padding::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void SideRow(const std::uint8_t* HWY_RESTRICT row, const SidePlan& plan, std::uint8_t* HWY_RESTRICT out) {
  const std::size_t n = plan.from.size();
  std::size_t k = 0;
#if HWY_TARGET != HWY_SCALAR
  static_assert(kBlockBytes == 16 && kWindowBytes == 32);
  const hn::Full128<std::uint8_t> d;
  const std::uint8_t* tables = plan.tables.data();
  for (std::size_t b = 0; k + kBlockBytes <= n; ++b, k += kBlockBytes) {
    const std::size_t w = plan.window[b];
    if (w == kNoWindow) {
      for (std::size_t j = k; j < k + kBlockBytes; ++j) out[j] = row[plan.from[j]];
      continue;
    }
    const auto lo = hn::TableLookupBytesOr0(hn::LoadU(d, row + w), hn::LoadU(d, tables + 2 * k));
    const auto hi = hn::TableLookupBytesOr0(hn::LoadU(d, row + w + 16), hn::LoadU(d, tables + 2 * k + 16));
    hn::StoreU(hn::Or(lo, hi), d, out + k);
  }
#endif
  for (; k < n; ++k) out[k] = row[plan.from[k]];
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::padding::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::padding::detail {

HWY_EXPORT(SideRow);

void side_row_vector(const std::uint8_t* row, const SidePlan& plan, std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(SideRow)(row, plan, out);
}

}  // namespace mivra::imgproc::padding::detail
#endif  // HWY_ONCE
