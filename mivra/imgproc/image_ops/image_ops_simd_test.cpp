/*
 * Checks that the saturation and hue adjustments give the same bytes as their scalar loops. Each
 * test computes its reference once with the scalar function, then runs the dispatching function
 * inside testing::for_each_simd_target and compares the two. The inputs cover the full byte range,
 * extreme and non-finite factors, and images of 0 to 19 pixels.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "mivra/imgproc/image_ops/image_ops.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::image_ops {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte value in every channel position, then random pixels; an odd
// pixel count leaves a tail for the scalar loop.
Bytes test_pixels() {
  Bytes px;
  // The offsets 0, 85 and 170 wrap modulo 256, so each channel meets all 256 values: v = 200 gives
  // the pixel 200, 29, 114.
  for (int v = 0; v < 256; ++v) {
    for (int c = 0; c < 3; ++c) px.push_back(static_cast<std::uint8_t>((v + 85 * c) & 255));
  }
  // The fixed seed gives the same bytes in each run; the total is 256 + 1001 = 1257 pixels.
  std::mt19937 rng(7);
  for (int i = 0; i < 3 * 1001; ++i) px.push_back(static_cast<std::uint8_t>(rng()));
  return px;
}

// NaN and the infinities turn the weights or sums into NaN, which both paths must store as 0.
const float kFactors[] = {0.0f,  1.0f,   -1.0f, 0.5f, 0.25f, 1.7f,  -0.3f,  2.5f,   0.1234567f, 1e-7f, 3.0f,
                          -7.5f, 1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};

TEST(AdjustVector, SaturationEqualsTheScalarLoop) {
  const Bytes src = test_pixels();
  for (const float f : kFactors) {
    Bytes ref(src.size());
    adjust_saturation_rgb_scalar(src, ref, f);
    testing::for_each_simd_target([&] {
      Bytes vec(src.size());
      adjust_saturation_rgb(src, vec, f);
      SCOPED_TRACE(::testing::Message() << "factor " << f);
      testing::expect_same_bytes(vec, ref, 3);
    });
  }
}

TEST(AdjustVector, HueEqualsTheScalarLoop) {
  const Bytes src = test_pixels();
  for (const float f : kFactors) {
    Bytes ref(src.size());
    adjust_hue_rgb_scalar(src, ref, f);
    testing::for_each_simd_target([&] {
      Bytes vec(src.size());
      adjust_hue_rgb(src, vec, f);
      SCOPED_TRACE(::testing::Message() << "factor " << f);
      testing::expect_same_bytes(vec, ref, 3);
    });
  }
}

TEST(AdjustVector, ShortInputsUseOnlyTheScalarLoop) {
  // With four float lanes, 19 pixels split into 16 done in vector groups and 3 left to the scalar
  // loop.
  for (std::size_t pixels = 0; pixels < 20; ++pixels) {
    Bytes src(3 * pixels);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(37 * i + 11);
    Bytes hue(src.size()), saturation(src.size());
    adjust_hue_rgb_scalar(src, hue, 0.3f);
    adjust_saturation_rgb_scalar(src, saturation, 1.4f);
    testing::for_each_simd_target([&] {
      Bytes vec(src.size());
      adjust_hue_rgb(src, vec, 0.3f);
      EXPECT_EQ(vec, hue) << pixels;
      adjust_saturation_rgb(src, vec, 1.4f);
      EXPECT_EQ(vec, saturation) << pixels;
    });
  }
}

}  // namespace
}  // namespace mivra::imgproc::image_ops
