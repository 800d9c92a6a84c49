// Vector path of the intensity-centroid sums: one disc row per step, as two
// 16-byte loads of the columns col - 16 .. col + 15 masked to the disc row
// (column offset -16 is never in), widened to 16 bits and multiply-added with
// the column offsets (for m10) and with the row offset (for m01) into 32-bit
// lanes. The sums are exact integers, so the angle equals the scalar one.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/features/orb/orientation_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "mivra/features/orb/orientation.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::features::orb::internal {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void OrientationsRange(const std::uint8_t* base, std::size_t stride, const std::array<std::size_t, 2>* positions,
                       std::size_t count, float* angles) {
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
  for (std::size_t i = 0; i < count; ++i) {
    angles[i] = orientation_scalar(base + positions[i][0] * stride + positions[i][1], stride);
  }
#else
  const hn::FixedTag<std::uint8_t, 16> d8;
  const hn::Half<decltype(d8)> dh8;
  const hn::FixedTag<std::int16_t, 8> d16;
  const hn::FixedTag<std::int32_t, 4> d32;
  const DiscMasks& masks = disc_masks();
  hn::Vec<decltype(d16)> weights[4];
  for (int q = 0; q < 4; ++q) weights[q] = hn::LoadU(d16, masks.column_weights + 8 * q);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* centre = base + positions[i][0] * stride + positions[i][1];
    auto m10a = hn::Zero(d32), m10b = hn::Zero(d32), m01a = hn::Zero(d32), m01b = hn::Zero(d32);
    for (int dy = -15; dy <= 15; ++dy) {
      const std::uint8_t* row = centre + static_cast<std::ptrdiff_t>(stride) * dy - 16;
      const std::uint8_t* mask = masks.rows[dy + 15];
      const auto dyv = hn::Set(d16, static_cast<std::int16_t>(dy));
      for (int h = 0; h < 2; ++h) {
        const auto v = hn::And(hn::LoadU(d8, row + 16 * h), hn::LoadU(d8, mask + 16 * h));
        const auto lo = hn::PromoteTo(d16, hn::LowerHalf(dh8, v));
        const auto hi = hn::PromoteTo(d16, hn::UpperHalf(dh8, v));
        m10a = hn::ReorderWidenMulAccumulate(d32, lo, weights[2 * h], m10a, m10b);
        m10a = hn::ReorderWidenMulAccumulate(d32, hi, weights[2 * h + 1], m10a, m10b);
        m01a = hn::ReorderWidenMulAccumulate(d32, lo, dyv, m01a, m01b);
        m01a = hn::ReorderWidenMulAccumulate(d32, hi, dyv, m01a, m01b);
      }
    }
    const std::int32_t m10 = hn::GetLane(hn::SumOfLanes(d32, hn::Add(m10a, m10b)));
    const std::int32_t m01 = hn::GetLane(hn::SumOfLanes(d32, hn::Add(m01a, m01b)));
    angles[i] = std::atan2(static_cast<float>(m01), static_cast<float>(m10));
  }
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::features::orb::internal
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::features::orb::internal {

HWY_EXPORT(OrientationsRange);

void orientations_range(const std::uint8_t* base, std::size_t stride, const std::array<std::size_t, 2>* positions,
                        std::size_t count, float* angles) {
  HWY_DYNAMIC_DISPATCH(OrientationsRange)(base, stride, positions, count, angles);
}

}  // namespace mivra::features::orb::internal
#endif
