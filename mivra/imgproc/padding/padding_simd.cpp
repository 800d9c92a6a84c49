// Vector rows of the padding. A side block is two 16-byte loads of its source
// window and one byte lookup into each, merged; the row's middle is copied a
// full vector at a time. Blocks without a window and the bytes after the last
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

// The bytes before the first vector-aligned destination byte are copied first,
// so that no vector store straddles two cache lines (at 1080p, rows whose
// middle started 16 bytes past a line boundary took about 5-8 % longer).
void CopyRow(const std::uint8_t* HWY_RESTRICT in, std::uint8_t* HWY_RESTRICT out, std::size_t n) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t head = std::min(n, (lanes - reinterpret_cast<std::uintptr_t>(out) % lanes) % lanes);
  copy_row_scalar(in, out, head);
  std::size_t i = head;
  for (; i + lanes <= n; i += lanes) hn::Store(hn::LoadU(d, in + i), d, out + i);
  copy_row_scalar(in + i, out + i, n - i);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::padding::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::padding::detail {

HWY_EXPORT(SideRow);
HWY_EXPORT(CopyRow);

void side_row_vector(const std::uint8_t* row, const SidePlan& plan, std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(SideRow)(row, plan, out);
}

void copy_row_vector(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(CopyRow)(in, out, n);
}

}  // namespace mivra::imgproc::padding::detail
#endif  // HWY_ONCE
