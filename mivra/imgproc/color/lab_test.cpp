/*
 * Checks the L*a*b* conversions in three ways: the pixel functions against fixed values, the
 * scalar kernels by a round trip over a colour grid, and the vector kernel on white for each SIMD
 * target.
 */
#include "mivra/imgproc/color/lab.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mivra/imgproc/color/cie_test_util.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::cie {
namespace {

using testing::expect_cases;

// Pure red shows the scale: Y = 0.212671 has cube root 0.5969, and 0.5969 * 116 - 16 = 53.24.
TEST(Lab, ForwardDefinitionValues) {
  expect_cases(lab_from_rgb_pixel,
               {{{0, 0, 0}, {0, 0, 0}},
                {{1, 1, 1}, {100, 0, 0}, 1e-4f},
                {{1, 0, 0}, {53.2406f, 80.0942f, 67.2015f}, 1e-4f},
                {{0, 1, 0}, {87.7351f, -86.1813f, 83.1775f}, 1e-4f},
                {{0, 0, 1}, {32.2957f, 79.1870f, -107.8618f}, 1e-4f},
                {{0.5f, 0.5f, 0.5f}, {53.3890f, 0, 0}, 1e-4f},
                // Y = 0.02 / 12.92 lies below 0.008856: the linear branch.
                {{0.02f, 0.02f, 0.02f}, {1.39829f, 0, 0}, 1e-5f},
                // Negative and NaN channels linearise to 0.
                {{-1, std::numeric_limits<float>::quiet_NaN(), -0.0f}, {0, 0, 0}}});
}

// White does not return as exactly 1 because RGB_FROM_XYZ is rounded to six digits.
TEST(Lab, InverseDefinitionValues) {
  expect_cases(rgb_from_lab_pixel, {{{100, 0, 0}, {1.0000002f, 0.99999994f, 0.9999997f}},
                                    {{0, 0, 0}, {0, 0, 0}},
                                    {{50, 0, 0}, {0.466327f, 0.466327f, 0.466326f}, 1e-6f},
                                    // Out of gamut: channels above 1 are kept.
                                    {{100, 128, -128}, {1.40228f, 0.53733f, 2.00424f}, 1e-5f}});
}

TEST(Lab, DefinitionRoundTrip) {
  const std::vector<float> rgb = testing::rgb_grid(33, 1000);
  const std::size_t n = rgb.size() / 3;
  std::vector<float> lab(rgb.size()), back(rgb.size());
  kernels::lab_from_rgb_f32_scalar(rgb.data(), lab.data(), n);
  kernels::rgb_from_lab_f32_scalar(lab.data(), back.data(), n);
  // One bound covers both directions, so an error in either pixel function shows up unless the
  // other cancels it.
  for (std::size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(back[i], rgb[i], 3e-5f) << i;
}

// Eight pixels make a multiple of 4, so no scalar tail is needed. The tolerances are the bounds
// promised in the header.
TEST(Lab, VectorWhiteWithinBound) {
  std::vector<float> in(24, 1.0f), out(24);
  testing::for_each_simd_target([&] {
    kernels::lab_from_rgb_f32(in.data(), out.data(), 8);
    EXPECT_NEAR(out[0], 100.0f, 0.015f);
    EXPECT_NEAR(out[1], 0.0f, 0.035f);
    EXPECT_NEAR(out[2], 0.0f, 0.035f);
  });
}

}  // namespace
}  // namespace mivra::imgproc::color::cie
