/*
 * Pins the four casts to hand-computed values, including the ends of each range, out-of-range
 * floats, infinities and NaN.
 */
#include "mivra/imgproc/convert/sample_types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace mivra::imgproc::convert {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SampleTypes, CastsOfTheDefinition) {
  const Bytes u8 = {0, 1, 128, 255};
  std::vector<std::uint16_t> u16(4);
  u16_from_u8(u8, u16);
  EXPECT_EQ(u16, (std::vector<std::uint16_t>{0, 257, 32896, 65535}));
  // 257 * 7 is 0x0707, so its high byte restores 7; 255 gives 0 because the shift truncates rather
  // than rounds.
  const std::vector<std::uint16_t> wide = {65535, 32768, 257 * 7, 255};
  Bytes narrow(4);
  u8_from_u16(wide, narrow);
  EXPECT_EQ(narrow, (Bytes{255, 128, 7, 0}));
  std::vector<float> f(4);
  f32_from_u8(u8, f);
  EXPECT_EQ(f[3], 1.0f);
  EXPECT_EQ(f[2], 128.0f / 255.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The last value is about 1/510, whose product with 255 lands on the tie at 0.5 and must become
  // 1.
  const std::vector<float> floats = {0.5f, -0.2f, 1.7f, nan, inf, -inf, 0.0019607844f};
  Bytes out(floats.size());
  u8_from_f32(floats, out);
  EXPECT_EQ(out, (Bytes{128, 0, 255, 0, 255, 0, 1}));  // 0.5 rounds away from zero
}

}  // namespace
}  // namespace mivra::imgproc::convert
