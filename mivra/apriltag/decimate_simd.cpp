// Vector path of the decimation by 2: sixteen output pixels per step are the
// even-indexed bytes of 32 input bytes. The remainder takes the scalar loop,
// which defines the result.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/apriltag/decimate_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/apriltag/detector.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::apriltag {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Decimate2Row(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t n,
                  std::size_t src_len) {
  std::size_t x = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::Full128<std::uint8_t> d;
  // Each step reads 32 bytes, so it stops where they would pass the row.
  for (; x + 16 <= n && 2 * x + 32 <= src_len; x += 16) {
    hn::Vec<decltype(d)> even, odd;
    hn::LoadInterleaved2(d, src + 2 * x, even, odd);
    hn::StoreU(even, d, dst + x);
  }
#endif
  decimate_row_scalar(src + 2 * x, dst + x, n - x, 2);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::apriltag
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::apriltag {

HWY_EXPORT(Decimate2Row);

void decimate2_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t src_len) {
  HWY_DYNAMIC_DISPATCH(Decimate2Row)(src, dst, n, src_len);
}

}  // namespace mivra::apriltag
#endif  // HWY_ONCE
