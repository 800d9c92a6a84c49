/*
 * Tests the sRGB curves first as per-value functions, against fixed results, special inputs and a
 * double-precision formula, and then through the vector kernels. The scalar functions are held to
 * one unit in the last place or 1e-6, the vector blocks to wider bounds because they approximate
 * powf.
 */
#include "mivra/imgproc/color/srgb.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "mivra/imgproc/color/cie_test_util.hpp"

namespace mivra::imgproc::color::cie {
namespace {

using testing::ulp_distance;

struct TransferCase {
  float in;
  float expected;
};

TEST(SrgbTransfer, ExpansionDefinitionValues) {
  // The linear branch includes the 0.04045 threshold; nothing clamps above 1.
  const TransferCase cases[] = {{0.0f, 0.0f},         {-0.3f, 0.0f}, {0.04045f, 0.003130805f},
                                {0.5f, 0.21404116f},  {1.0f, 1.0f},  {2.0f, 4.9538465f},
                                {0.04046f, 0.0031315938f}};
  // A distance in units in the last place holds small results such as 0.0031 as tightly, relative
  // to their size, as 4.95.
  for (const auto& c : cases) EXPECT_LE(ulp_distance(srgb_expand(c.in), c.expected), 1) << c.in;
}

TEST(SrgbTransfer, CompressionDefinitionValues) {
  // An input of 1 gives 0.99999994, because 1.055 - 0.055 in single precision ends one unit below
  // 1.
  const TransferCase cases[] = {{0.0f, 0.0f},          {0.0031308f, 0.040449936f}, {0.5f, 0.7353569f},
                                {1.0f, 0.99999994f},   {2.0f, 1.353256f},          {-1.0f, 0.0f}};
  for (const auto& c : cases) EXPECT_LE(ulp_distance(srgb_compress(c.in), c.expected), 1) << c.in;
}

TEST(SrgbTransfer, NonFiniteAndSignedZeroInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float (*f)(float) : {srgb_expand, srgb_compress}) {
    // Compares bits because -0.0f == 0.0f would let a negative zero pass.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f(nan)), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f(-0.0f)), 0u);
    EXPECT_EQ(f(inf), inf);
    EXPECT_EQ(f(-inf), 0.0f);
  }
  // The vector blocks map NaN and -0 to +0 as well.
  std::vector<float> in = {nan, -0.0f, -2.0f, nan, 0.25f, -0.0f, nan, nan, nan, 1.0f, 0.5f, 0.0f};
  std::vector<float> out(in.size());
  // Four pixels leave no scalar tail, as n mod 4 is 0.
  kernels::linear_rgb_from_rgb_f32(in.data(), out.data(), 4);
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u}) EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), 0u) << i;
  kernels::rgb_from_linear_rgb_f32(in.data(), out.data(), 4);
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u}) EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), 0u) << i;
}

TEST(SrgbTransfer, AgreesWithDoublePrecisionCurve) {
  // The single-precision definition against the exact sRGB curve in double.
  for (int i = 0; i <= 4000; ++i) {
    // Steps of 0.00025 reach both branches of each curve: expansion switches between i = 161 and
    // 162, compression between 12 and 13.
    const double x = i / 4000.0;
    const double lin = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    const double enc = x <= 0.0031308 ? x * 12.92 : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
    EXPECT_NEAR(srgb_expand(static_cast<float>(x)), lin, 1e-6) << x;
    EXPECT_NEAR(srgb_compress(static_cast<float>(x)), enc, 1e-6) << x;
  }
}

TEST(SrgbTransfer, VectorBlocksNearReferencePoints) {
  // 8 pixels take the vector blocks only.
  std::vector<float> in(24, 1.0f), out(24);
  in[0] = 0.5f;
  kernels::linear_rgb_from_rgb_f32(in.data(), out.data(), 8);
  EXPECT_NEAR(out[0], 0.2140426f, 4e-4f);
  // The approximation does not return exactly 1 for 1, so the reference is the approximate result.
  EXPECT_NEAR(out[1], 1.00015f, 4e-4f);
  kernels::rgb_from_linear_rgb_f32(in.data(), out.data(), 8);
  EXPECT_NEAR(out[1], 0.99986f, 2e-4f);
}

}  // namespace
}  // namespace mivra::imgproc::color::cie
