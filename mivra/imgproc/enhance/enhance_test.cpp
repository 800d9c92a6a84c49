#include "mivra/imgproc/enhance/enhance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace mivra::imgproc::enhance {
namespace {

TEST(Enhance, BrightnessOffsetRoundsAwayAndSaturates) {
  EXPECT_EQ(brightness_offset(127.5f), 128);
  EXPECT_EQ(brightness_offset(-127.5f), -128);
  EXPECT_EQ(brightness_offset(0.49f), 0);
  EXPECT_EQ(brightness_offset(std::nanf("")), 0);
  EXPECT_EQ(brightness_offset(1e30f), 32767);
  EXPECT_EQ(brightness_offset(-std::numeric_limits<float>::infinity()), -32768);
  const std::uint8_t src[4] = {0, 100, 200, 255};
  std::uint8_t dst[4];
  adjust_brightness(src, dst, 4, 60);
  EXPECT_EQ(std::vector<int>(dst, dst + 4), (std::vector<int>{60, 160, 255, 255}));
  adjust_brightness(src, dst, 4, -32768);
  EXPECT_EQ(std::vector<int>(dst, dst + 4), (std::vector<int>{0, 0, 0, 0}));
}

TEST(Enhance, FloatToBytesTruncatesAndSaturates) {
  const std::vector<float> in = {-1.0f, 0.99f, 1.5f, 254.99f, 255.0f, 1e10f, std::nanf(""),
                                 -std::numeric_limits<float>::infinity()};
  std::vector<std::uint8_t> out(in.size());
  float_to_u8_trunc(in, out);
  EXPECT_EQ(std::vector<int>(out.begin(), out.end()), (std::vector<int>{0, 0, 1, 254, 255, 255, 0, 0}));
}

TEST(Enhance, AddWeightedOrderAndSizes) {
  auto a = image::Image<float, 3>::from_size_val({2, 1}, 1.0f).value();
  auto b = image::Image<float, 3>::from_size_val({2, 1}, 2.0f).value();
  auto out = image::Image<float, 3>::from_size_val({2, 1}, 0.0f).value();
  ASSERT_TRUE(add_weighted(a, 0.5f, b, 0.5f, 0.0f, out).has_value());
  for (float v : out.as_slice()) EXPECT_EQ(v, 1.5f);
  auto c = image::Image<float, 3>::from_size_val({2, 2}, 2.0f).value();
  EXPECT_EQ(add_weighted(a, 1, c, 1, 0, out).error().message(), "Invalid image size (2, 1) mismatch (2, 2)");
}

}  // namespace
}  // namespace mivra::imgproc::enhance
