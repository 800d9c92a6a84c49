// Vector body of copy_row_vector.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/simd/copy_row_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>

#include "mivra/imgproc/simd/copy_row.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The bytes before the first vector-aligned destination byte are copied first,
// so that no vector store straddles two cache lines (at 1080p, rows starting
// 16 bytes past a line boundary took about 5-8 % longer).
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
}  // namespace mivra::imgproc::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::simd {

HWY_EXPORT(CopyRow);

void copy_row_vector(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(CopyRow)(in, out, n);
}

}  // namespace mivra::imgproc::simd
#endif  // HWY_ONCE
