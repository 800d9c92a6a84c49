// Vector row of the fused RGB affine map. The interleaved samples are taken as
// one flat stream: a step of N pixels is three vectors of N samples, and
// sample k of the step belongs to channel k mod 3 whatever the vector width,
// so three pattern vectors of scale and bias serve every step without a
// de-interleave. Each lane is one fused multiply-add, the rounding of std::fma.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/normalize/normalize_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/normalize/normalize_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::normalize::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void AffineRgbFused(const std::uint8_t* src, float* dst, std::size_t pixels, const std::array<float, 3>& scale,
                    const std::array<float, 3>& bias) {
#if HWY_NATIVE_FMA
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const std::size_t lanes = hn::Lanes(df);
  HWY_ALIGN float scales[3 * hn::MaxLanes(df)];
  HWY_ALIGN float biases[3 * hn::MaxLanes(df)];
  for (std::size_t k = 0; k < 3 * lanes; ++k) {
    scales[k] = scale[k % 3];
    biases[k] = bias[k % 3];
  }
  const auto s0 = hn::Load(df, scales), s1 = hn::Load(df, scales + lanes), s2 = hn::Load(df, scales + 2 * lanes);
  const auto b0 = hn::Load(df, biases), b1 = hn::Load(df, biases + lanes), b2 = hn::Load(df, biases + 2 * lanes);
  const auto widen = [&](const std::uint8_t* p) { return hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, p))); };
  std::size_t i = 0;
  for (; i + lanes <= pixels; i += lanes) {
    const std::uint8_t* s = src + 3 * i;
    float* d = dst + 3 * i;
    hn::StoreU(hn::MulAdd(s0, widen(s), b0), df, d);
    hn::StoreU(hn::MulAdd(s1, widen(s + lanes), b1), df, d + lanes);
    hn::StoreU(hn::MulAdd(s2, widen(s + 2 * lanes), b2), df, d + 2 * lanes);
  }
  affine_rgb_fused_scalar(src + 3 * i, dst + 3 * i, pixels - i, scale, bias);
#else
  // This target's MulAdd is a rounded product and a rounded sum (SSE4 has no
  // fused multiply-add), which would change the result: the scalar row keeps
  // the single rounding.
  affine_rgb_fused_scalar(src, dst, pixels, scale, bias);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::normalize::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::normalize::detail {

HWY_EXPORT(AffineRgbFused);

void affine_rgb_fused_vector(const std::uint8_t* src, float* dst, std::size_t pixels,
                             const std::array<float, 3>& scale, const std::array<float, 3>& bias) {
  HWY_DYNAMIC_DISPATCH(AffineRgbFused)(src, dst, pixels, scale, bias);
}

}  // namespace mivra::imgproc::normalize::detail
#endif  // HWY_ONCE
