// Vector paths of the gray conversions.
//
// The 8-bit weights are split into high and low bytes, w = 256 wh + wl, so that
// every partial sum fits 16-bit lanes:
//   A = 19 R + 37 G + 7 B        <= 255 * 63
//   L = 35 R + 145 G + 76 B      <= 255 * 256
//   (256 A + L + 8192) >> 14 = (A + (L >> 8) + 32) >> 6
// since 8192 is a multiple of 256. This is exactly the Q14 formula, with 16-bit
// multiplies and no lane reordering.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/gray_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/gray.hpp"
#include "mivra/imgproc/color/interleave-inl.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::gray {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

static_assert((4899 >> 8) == 19 && (9617 >> 8) == 37 && (1868 >> 8) == 7);
static_assert((4899 & 255) == 35 && (9617 & 255) == 145 && (1868 & 255) == 76);

template <class D16, class V16 = hn::Vec<D16>>
HWY_INLINE V16 GrayQ14(D16 d16, V16 r, V16 g, V16 b) {
  const auto hi = hn::Add(hn::Add(hn::Mul(r, hn::Set(d16, 19)), hn::Mul(g, hn::Set(d16, 37))), hn::Mul(b, hn::Set(d16, 7)));
  const auto lo =
      hn::Add(hn::Add(hn::Mul(r, hn::Set(d16, 35)), hn::Mul(g, hn::Set(d16, 145))), hn::Mul(b, hn::Set(d16, 76)));
  return hn::ShiftRight<6>(hn::Add(hn::Add(hi, hn::ShiftRight<8>(lo)), hn::Set(d16, 32)));
}

void GrayFromRgbU8(const std::uint8_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst, std::size_t n) {
  std::size_t i = 0;
#if HWY_TARGET == HWY_SCALAR
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const hn::RebindToSigned<decltype(d16)> di16;
  const std::size_t lanes = hn::Lanes(d16);
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, src + 3 * i, r8, g8, b8);
    const auto y = GrayQ14(d16, hn::PromoteTo(d16, r8), hn::PromoteTo(d16, g8), hn::PromoteTo(d16, b8));
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, y)), d8, dst + i);
  }
#else
  // Full byte vectors, widened in two halves.
  const hn::ScalableTag<std::uint8_t> d8;
  const hn::Half<decltype(d8)> dh8;
  const hn::Rebind<std::uint16_t, decltype(dh8)> d16;
  const hn::RebindToSigned<decltype(d16)> di16;
  const std::size_t lanes = hn::Lanes(d8);
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, src + 3 * i, r8, g8, b8);
    const auto y_lo = GrayQ14(d16, hn::PromoteTo(d16, hn::LowerHalf(dh8, r8)), hn::PromoteTo(d16, hn::LowerHalf(dh8, g8)),
                              hn::PromoteTo(d16, hn::LowerHalf(dh8, b8)));
    const auto y_hi = GrayQ14(d16, hn::PromoteTo(d16, hn::UpperHalf(dh8, r8)), hn::PromoteTo(d16, hn::UpperHalf(dh8, g8)),
                              hn::PromoteTo(d16, hn::UpperHalf(dh8, b8)));
    const auto y = hn::Combine(d8, hn::DemoteTo(dh8, hn::BitCast(di16, y_hi)), hn::DemoteTo(dh8, hn::BitCast(di16, y_lo)));
    hn::StoreU(y, d8, dst + i);
  }
#endif
  kernels::gray_from_rgb_u8_scalar(src + 3 * i, dst + i, n - i);
}

void GrayFromRgbF32(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto wr = hn::Set(d, kWeightR), wg = hn::Set(d, kWeightG), wb = hn::Set(d, kWeightB);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d)> r, g, b;
    color::HWY_NAMESPACE::LoadRgb(d, src + 3 * i, r, g, b);
    // Unfused, in the order of the per-pixel definition.
    const auto y = hn::Add(hn::Add(hn::Mul(wr, r), hn::Mul(wg, g)), hn::Mul(wb, b));
    hn::StoreU(y, d, dst + i);
  }
  kernels::gray_from_rgb_f32_scalar(src + 3 * i, dst + i, n - i);
}

template <typename T>
void RgbFromGray(const T* HWY_RESTRICT src, T* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<T> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(d, src + i);
    hn::StoreInterleaved3(v, v, v, d, dst + 3 * i);
  }
  for (; i < n; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
}

void RgbFromGrayU8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) { RgbFromGray(src, dst, n); }
void RgbFromGrayF32(const float* src, float* dst, std::size_t n) { RgbFromGray(src, dst, n); }

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::gray
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::gray::kernels {

HWY_EXPORT(GrayFromRgbU8);
HWY_EXPORT(GrayFromRgbF32);
HWY_EXPORT(RgbFromGrayU8);
HWY_EXPORT(RgbFromGrayF32);

void gray_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(GrayFromRgbU8)(src, dst, n);
}
void gray_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(GrayFromRgbF32)(src, dst, n);
}
void rgb_from_gray_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromGrayU8)(src, dst, n);
}
void rgb_from_gray_f32_kernel(const float* src, float* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(RgbFromGrayF32)(src, dst, n);
}

}  // namespace mivra::imgproc::color::gray::kernels
#endif  // HWY_ONCE
