/*
 * Tests the contrast table, the saturation blend and the hue rotation, first on fixed examples,
 * then over many pixels and factors. Saturation is compared with its scalar function. Hue is
 * compared with hue_reference, which forms the weights and sums itself and shares only the
 * constants and the final byte conversion with the library. The comparisons run inside
 * testing::for_each_simd_target.
 */
#include "mivra/imgproc/jitter/adjust.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/jitter/color_jitter.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::jitter {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Adjust, ContrastTableTruncates) {
  const Bytes src = {100, 201};
  const auto table = contrast_table(byte_sum(src), src.size(), 0.5);
  Bytes out(2);
  apply_table(src, out, table);
  // About the mean 150.5 the exact results are 125.25 and 175.75, so 175 shows truncation rather
  // than rounding.
  EXPECT_EQ(out, (Bytes{125, 175}));
  const auto identity = contrast_table(301, 2, 1.0);
  // With factor 1 the mean cancels exactly, since 150.5 and its differences from bytes are exact
  // in double.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(identity[i], i);
  const auto flat = contrast_table(301, 2, 0.0);
  EXPECT_EQ(flat[0], 150);
  const auto empty = contrast_table(0, 0, 2.0);
  EXPECT_EQ(empty[200], 0);
}

TEST(Adjust, SaturationAndHueExamples) {
  Bytes out(3);
  adjust_saturation_rgb(Bytes{255, 0, 0}, out, 0.0f);
  // Factor 0 leaves only the gray: 255 * 0.299 = 76.245, truncated to 76.
  EXPECT_EQ(out, (Bytes{76, 76, 76}));
  adjust_saturation_rgb(Bytes{10, 200, 30}, out, 2.0f);
  // Gray 123 is weighted by 1 - 2 = -1, so the channels are -103, 277 and -63 before clamping.
  EXPECT_EQ(out, (Bytes{0, 255, 0}));
  adjust_hue_rgb(Bytes{255, 0, 0}, out, 0.5f);
  // Green and blue both have weights near 2/3, but rounding puts them on either side of it, and
  // truncation turns that into 169 and 170.
  EXPECT_EQ(out, (Bytes{0, 169, 170}));
  adjust_hue_rgb(Bytes{100, 255, 0}, out, 1.0f);
  // The rounded sine of a full turn is not quite 0, which pulls red just under 100.
  EXPECT_EQ(out, (Bytes{99, 255, 0}));
  adjust_hue_rgb(Bytes{100, 255, 7}, out, std::numeric_limits<float>::quiet_NaN());
  // A NaN factor makes the weights NaN, and NaN sums are stored as 0.
  EXPECT_EQ(out, (Bytes{0, 0, 0}));
}

// Every byte value in every channel position, then random pixels; an odd
// pixel count leaves a tail for the scalar loop.
Bytes test_pixels() {
  Bytes px;
  for (int v = 0; v < 256; ++v) {
    // Each channel is a third of the byte range ahead of the one before, so v = 100 gives 100,
    // 185, 14.
    for (int c = 0; c < 3; ++c) px.push_back(static_cast<std::uint8_t>((v + 85 * c) & 255));
  }
  const Bytes noise = testing::random_bytes(3 * 1001, 7);
  px.insert(px.end(), noise.begin(), noise.end());
  return px;
}

// The large finite factors test clamping at both ends, the small one a nearly neutral weight, and
// the non-finite ones the NaN path.
const float kFactors[] = {0.0f,  1.0f,   -1.0f, 0.5f, 0.25f, 1.7f,  -0.3f,  2.5f,   0.1234567f, 1e-7f, 3.0f,
                          -7.5f, 1e30f, -1e30f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};

TEST(AdjustVector, SaturationEqualsTheScalarLoop) {
  const Bytes src = test_pixels();
  for (const float f : kFactors) {
    Bytes ref(src.size());
    // The reference is computed once, outside the target loop, so all targets are held to the same
    // bytes.
    adjust_saturation_rgb_scalar(src, ref, f);
    testing::for_each_simd_target([&] {
      Bytes vec(src.size());
      adjust_saturation_rgb(src, vec, f);
      SCOPED_TRACE(::testing::Message() << "factor " << f);
      testing::expect_same_bytes(vec, ref, 3);
    });
  }
}

// The hue rotation written out: weights a = c + k, b = k - t, e = t + k with
// k = (1 - cos) / 3 and t = sin / sqrt(3) of one turn times factor, each
// output a product sum in channel order, truncated and saturated.
Bytes hue_reference(const Bytes& src, float factor) {
  const float theta = factor * detail::kTurnRadians;
  const float s = std::sin(theta), c = std::cos(theta);
  const float k = (1.0f - c) * detail::kOneThird;
  const float t = s * detail::kInvSqrt3;
  // The weights sum to c + 3k, which is 1 up to rounding, so a gray pixel stays almost unchanged.
  const float a = c + k, b = k - t, e = t + k;
  Bytes out(src.size());
  // Written as p + 2 < size because size - 2 would wrap around for an empty image.
  for (std::size_t p = 0; p + 2 < src.size(); p += 3) {
    const float r = src[p], g = src[p + 1], bl = src[p + 2];
    // The parentheses fix the order of the additions; the bytes can only match if the library adds
    // in the same order.
    out[p] = core::saturate_trunc_u8((r * a + g * b) + bl * e);
    out[p + 1] = core::saturate_trunc_u8((r * e + g * a) + bl * b);
    out[p + 2] = core::saturate_trunc_u8((r * b + g * e) + bl * a);
  }
  return out;
}

TEST(AdjustVector, HueEqualsTheRotationWrittenOut) {
  const Bytes src = test_pixels();
  for (const float f : kFactors) {
    const Bytes ref = hue_reference(src, f);
    testing::for_each_simd_target([&] {
      Bytes vec(src.size());
      adjust_hue_rgb(src, vec, f);
      SCOPED_TRACE(::testing::Message() << "factor " << f);
      testing::expect_same_bytes(vec, ref, 3);
    });
  }
}

TEST(AdjustVector, ShortInputs) {
  // These counts include the empty image and lengths that leave a remainder after whole vector
  // groups.
  for (std::size_t pixels = 0; pixels < 20; ++pixels) {
    Bytes src(3 * pixels);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(37 * i + 11);
    const Bytes hue = hue_reference(src, 0.3f);
    Bytes saturation(src.size());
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
}  // namespace mivra::imgproc::jitter
