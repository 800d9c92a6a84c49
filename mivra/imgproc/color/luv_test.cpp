/*
 * Checks the L*u*v* conversions against fixed values and by a scalar round trip, with extra weight
 * on the edges: black, negative or NaN input, and lightness at or below zero. The vector kernels
 * are run on every such lightness case for each SIMD target.
 */
#include "mivra/imgproc/color/luv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mivra/imgproc/color/cie_test_util.hpp"
#include "mivra/imgproc/color/lab.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::cie {
namespace {

using testing::expect_cases;

TEST(Luv, ForwardDefinitionValues) {
  // The fixed white chromaticity leaves white slightly off the neutral axis.
  expect_cases(luv_from_rgb_pixel, {{{1, 1, 1}, {100, -0.1300f, 0.0407f}, 1e-4f},
                                    {{1, 0, 0}, {53.2406f, 174.9455f, 37.7738f}, 1e-4f},
                                    {{0, 1, 0}, {87.7351f, -83.1915f, 107.4280f}, 1e-4f},
                                    {{0, 0, 1}, {32.2957f, -9.4467f, -130.3264f}, 1e-4f},
                                    {{0.02f, 0.02f, 0.02f}, {1.3982972f, -0.00182f, 0.00057f}, 1e-5f}});
}

TEST(Luv, BlackHasNegativeZeroChromaticity) {
  // A zero denominator gives u' = v' = 0, and -u'n * 0 keeps its sign.
  for (float c : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    // Negative and NaN channels expand to linear 0, so all three inputs reach the zero
    // denominator.
    const auto out = luv_from_rgb_pixel(c, c, c);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FALSE(std::signbit(out[0]));
    EXPECT_EQ(out[1], 0.0f);
    // EXPECT_EQ treats 0 and -0 as equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(out[1]));
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_TRUE(std::signbit(out[2]));
  }
}

TEST(Luv, DarkLightnessDiffersSlightlyFromLab) {
  // kappa = 903.3 here, 116 * 841/108 in L*a*b*.
  EXPECT_NEAR(lab_from_rgb_pixel(0.02f, 0.02f, 0.02f)[0], 1.3982906f, 1e-6f);
  // Y = 0.02 / 12.92 = 0.001548, and times 903.3 that is 1.398297. The two expected values lie
  // 6.6e-6 apart, so the 1e-6 tolerance tells the two slopes apart.
  EXPECT_NEAR(luv_from_rgb_pixel(0.02f, 0.02f, 0.02f)[0], 1.3982972f, 1e-6f);
}

TEST(Luv, InverseDefinitionValues) {
  // The first two cases return early, before the division by l; u = v = 10 must not leak into the
  // result. The NaN case passes that early test and goes through the full computation.
  expect_cases(rgb_from_luv_pixel, {{{0, 10, 10}, {0, 0, 0}},
                                    {{-5, 0, 0}, {0, 0, 0}},
                                    {{100, 0, 0}, {1.00072f, 0.99977f, 1.00013f}, 1e-5f},
                                    // L <= 8: the linear lightness branch.
                                    {{5, 0, 0}, {0.066113f, 0.066004f, 0.066045f}, 1e-6f},
                                    {{std::numeric_limits<float>::quiet_NaN(), 1, 1}, {0, 0, 0}}});
}

// The fixed white offset cancels here, since both directions use the same kUn and kVn.
TEST(Luv, DefinitionRoundTrip) {
  const std::vector<float> rgb = testing::rgb_grid(33, 1000);
  const std::size_t n = rgb.size() / 3;
  std::vector<float> luv(rgb.size()), back(rgb.size());
  kernels::luv_from_rgb_f32_scalar(rgb.data(), luv.data(), n);
  kernels::rgb_from_luv_f32_scalar(luv.data(), back.data(), n);
  for (std::size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(back[i], rgb[i], 3e-5f) << i;
}

TEST(Luv, VectorBlackAndNonPositiveLightness) {
  // 8 pixels: vector blocks only. Black keeps (0, -0, -0); L <= 0 and NaN L
  // give black on the way back.
  const std::vector<float> in(24, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The -0.0 lightness counts as black too, because the vector code keeps only lanes with L > 0.
  const std::vector<float> luv = {0,    10, 10, -5,   0, 0, nan, 1, 1, 0, 0, 0,
                                  -0.0f, 3, 3,  -100, 1, 1, 0,   0, 0, nan, nan, nan};
  testing::for_each_simd_target([&] {
    // Filled with 1 so that a value the forward kernel fails to write is noticed.
    std::vector<float> out(24, 1.0f);
    kernels::luv_from_rgb_f32(in.data(), out.data(), 8);
    for (std::size_t i = 0; i < 24; ++i) {
      EXPECT_EQ(out[i], 0.0f);
      // Index i % 3 == 0 is L, which must be +0; the other two are u and v, which must be -0.
      EXPECT_EQ(std::signbit(out[i]), i % 3 != 0) << i;
    }
    kernels::rgb_from_luv_f32(luv.data(), out.data(), 8);
    // Either sign of zero passes here.
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(out[i], 0.0f) << i;
  });
}

}  // namespace
}  // namespace mivra::imgproc::color::cie
