// Vector path of the steered descriptor: the 512 pattern points of a keypoint
// are turned a vector at a time with the scalar definition's rounded products,
// difference and sum (no fused steps), rounded half to even, and become 32-bit
// buffer offsets; the 256 comparisons then read the blurred level through
// them. The offsets equal the scalar ones, so the bits do too.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/features/orb/describe_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>

#include "mivra/features/orb/describe.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::features::orb::internal {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void DescribeRange(const std::uint8_t* base, std::ptrdiff_t stride, const std::array<std::int32_t, 2>* positions,
                   const float* angles, std::size_t count, Descriptor* out) {
  // Highway's one-lane Round adds one half and truncates, which is not
  // nearbyint for every float: that target runs the scalar definition.
#if HWY_TARGET != HWY_SCALAR
  if (stride <= kMaxVectorStride) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const std::size_t N = hn::Lanes(df);
    const PatternPlanes& pattern = pattern_planes();
    const auto vstride = hn::Set(di, static_cast<std::int32_t>(stride));
    const auto lo = hn::Set(di, -128), hi = hn::Set(di, 127);
    HWY_ALIGN std::int32_t o1[256], o2[256];
    for (std::size_t i = 0; i < count; ++i) {
      const float s = std::sin(angles[i]), c = std::cos(angles[i]);
      const auto vs = hn::Set(df, s), vc = hn::Set(df, c);
      // Offset of the turned point (x, y); a NaN coordinate rounds to 0 as
      // in the scalar conversion.
      const auto offset = [&](auto fx, auto fy) {
        auto xr = hn::Round(hn::Sub(hn::Mul(fx, vc), hn::Mul(fy, vs)));
        auto yr = hn::Round(hn::Add(hn::Mul(fx, vs), hn::Mul(fy, vc)));
        xr = hn::IfThenZeroElse(hn::IsNaN(xr), xr);
        yr = hn::IfThenZeroElse(hn::IsNaN(yr), yr);
        const auto xi = hn::Min(hn::Max(hn::ConvertTo(di, xr), lo), hi);
        const auto yi = hn::Min(hn::Max(hn::ConvertTo(di, yr), lo), hi);
        return hn::Add(hn::Mul(yi, vstride), xi);
      };
      for (std::size_t k = 0; k < 256; k += N) {
        hn::Store(offset(hn::Load(df, pattern.x1 + k), hn::Load(df, pattern.y1 + k)), di, o1 + k);
        hn::Store(offset(hn::Load(df, pattern.x2 + k), hn::Load(df, pattern.y2 + k)), di, o2 + k);
      }
      const std::uint8_t* centre = base + positions[i][0] * stride + positions[i][1];
      Descriptor& d = out[i];
      for (std::size_t b = 0; b < 32; ++b) {
        unsigned v = 0;
        for (unsigned j = 0; j < 8; ++j) v |= static_cast<unsigned>(centre[o1[8 * b + j]] < centre[o2[8 * b + j]]) << j;
        d[b] = static_cast<std::uint8_t>(v);
      }
    }
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = describe_scalar(base + positions[i][0] * stride + positions[i][1], stride, angles[i]);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::features::orb::internal
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::features::orb::internal {

HWY_EXPORT(DescribeRange);

void describe_range(const std::uint8_t* base, std::ptrdiff_t stride, const std::array<std::int32_t, 2>* positions,
                    const float* angles, std::size_t count, Descriptor* out) {
  HWY_DYNAMIC_DISPATCH(DescribeRange)(base, stride, positions, angles, count, out);
}

}  // namespace mivra::features::orb::internal
#endif
