// Helpers shared by the float colour kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mivra/imgproc/color/color_test_util.hpp"

namespace mivra::imgproc::color::testing {

// One pixel through a conversion and what it must give: each channel within
// one unit in the last place of `expected`, or within `tol` when the expected
// values are rounded decimals (tol > 0).
struct PixelCase {
  std::array<float, 3> in;
  std::array<float, 3> expected;
  float tol = 0.0f;
};

inline bool close_to(float got, float expected, float tol) {
  return tol > 0.0f ? std::fabs(got - expected) <= tol : ulp_distance(got, expected) <= 1;
}

// Checks every case against f, a function of one pixel's three values.
inline void expect_cases(std::array<float, 3> (*f)(float, float, float), const std::vector<PixelCase>& cases) {
  for (const auto& c : cases) {
    const auto out = f(c.in[0], c.in[1], c.in[2]);
    for (std::size_t ch = 0; ch < 3; ++ch) {
      EXPECT_TRUE(close_to(out[ch], c.expected[ch], c.tol))
          << "(" << c.in[0] << ", " << c.in[1] << ", " << c.in[2] << ") channel " << ch << " gave " << out[ch];
    }
  }
}

// Interleaved RGB on a regular grid of steps^3 points covering [0, 1]^3,
// followed by `extra` seeded random pixels in [0, 1].
inline std::vector<float> rgb_grid(int steps, std::size_t extra = 0, unsigned seed = 7) {
  std::vector<float> v;
  for (int r = 0; r < steps; ++r)
    for (int g = 0; g < steps; ++g)
      for (int b = 0; b < steps; ++b) {
        v.push_back(static_cast<float>(r) / static_cast<float>(steps - 1));
        v.push_back(static_cast<float>(g) / static_cast<float>(steps - 1));
        v.push_back(static_cast<float>(b) / static_cast<float>(steps - 1));
      }
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (std::size_t i = 0; i < 3 * extra; ++i) v.push_back(u(rng));
  return v;
}

}  // namespace mivra::imgproc::color::testing
