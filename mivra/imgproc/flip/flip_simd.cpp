// Vector path of the horizontal flip: sixteen pixels per step are split into
// their three channel planes, each plane's bytes reversed, and the planes
// interleaved again at the mirrored position. The remainder takes the
// portable loop, which defines the result.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/flip/flip_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/flip/flip.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::flip {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void HflipRow(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t n) {
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::Full128<std::uint8_t> d;
  alignas(16) static constexpr std::uint8_t kReverse[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  const auto rev = hn::Load(d, kReverse);
  for (; i + 16 <= n; i += 16) {
    hn::Vec<decltype(d)> r, g, b;
    hn::LoadInterleaved3(d, src + 3 * i, r, g, b);
    hn::StoreInterleaved3(hn::TableLookupBytes(r, rev), hn::TableLookupBytes(g, rev), hn::TableLookupBytes(b, rev), d,
                          dst + 3 * (n - 16 - i));
  }
#endif
  // Pixels i .. n - 1 go to 0 .. n - 1 - i.
  hflip_rgb_u8_scalar(src + 3 * i, dst, n - i);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::flip
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::flip {

HWY_EXPORT(HflipRow);

void hflip_rgb_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(HflipRow)(src, dst, n);
}

}  // namespace mivra::imgproc::flip
#endif  // HWY_ONCE
