/*
 * Checks the RGB/XYZ kernels and the general 3x3-plus-offset kernel. Fixed pixels go through a
 * shared helper one at a time, larger grids are compared with products recomputed inside the
 * tests, and one big buffer is run under the thread check. Exact equality is asked for where the
 * order of rounding is fixed, and a small tolerance where a kernel may round differently. The
 * tests share no state, so they can run in any order.
 */
#include "mivra/imgproc/color/matrix.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/color/cie_test_util.hpp"
#include "mivra/imgproc/color/xyz.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color {
namespace {

using testing::ulp_distance;

struct MatrixCase {
  std::array<float, 3> in;
  std::array<float, 3> expected;
};

// Each channel within one unit in the last place of the expected value, or
// within `printed` when the expected value is a rounded decimal.
void expect_pixels(void (*kernel)(const float*, float*, std::size_t), const std::vector<MatrixCase>& cases,
                   float printed = 0.0f) {
  for (const auto& c : cases) {
    std::array<float, 3> out{};
    kernel(c.in.data(), out.data(), 1);
    for (std::size_t ch = 0; ch < 3; ++ch) {
      EXPECT_TRUE(ulp_distance(out[ch], c.expected[ch]) <= 1 || std::fabs(out[ch] - c.expected[ch]) <= printed)
          << "(" << c.in[0] << ", " << c.in[1] << ", " << c.in[2] << ") channel " << ch << " gave " << out[ch];
    }
  }
}

// White gives the row sums, pure red the first matrix column, and half grey exactly half of white,
// which a gamma curve would break. In the fourth case X = -0.5*0.412453 + 2*0.35758 = 0.5089335;
// clamping the input to 0..1 would change it.
TEST(Xyz, ForwardValues) {
  // Values are used as stored: no linearisation, no clamping.
  expect_pixels(cie::kernels::xyz_from_rgb_f32,
                {{{1, 1, 1}, {0.950456f, 1.0f, 1.088754f}},
                 {{1, 0, 0}, {0.412453f, 0.212671f, 0.019334f}},
                 {{0, 0, 0}, {0, 0, 0}},
                 {{-0.5f, 2.0f, 0}, {0.5089335f, 1.3239845f, 0.228719f}},
                 {{0.5f, 0.5f, 0.5f}, {0.475228f, 0.5f, 0.544377f}}});
}

TEST(Xyz, InverseValues) {
  // RGB_FROM_XYZ is the six-digit inverse, so white does not return exactly.
  expect_pixels(cie::kernels::rgb_from_xyz_f32,
                {{{0.950456f, 1.0f, 1.088754f}, {1.0000007f, 1.0f, 0.9999996f}},
                 {{0.5f, 0.2f, 0.1f}, {1.262956f, -0.1052742f, 0.0927465f}}},
                5e-8f);
}

TEST(Xyz, MatchesDoublePrecisionProduct) {
  const std::vector<float> rgb = testing::rgb_grid(17, 256);
  const std::size_t n = rgb.size() / 3;
  std::vector<float> xyz(rgb.size()), back(rgb.size());
  cie::kernels::xyz_from_rgb_f32(rgb.data(), xyz.data(), n);
  cie::kernels::rgb_from_xyz_f32(xyz.data(), back.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < 3; ++r) {
      // Row r of the row-major matrix times pixel i. Casting before the multiplication keeps the
      // reference's own rounding far below the 3e-7 allowed to the float kernel.
      double acc = 0;
      for (std::size_t k = 0; k < 3; ++k) acc += double(matrix::XYZ_FROM_RGB[3 * r + k]) * rgb[3 * i + k];
      EXPECT_NEAR(xyz[3 * i + r], acc, 3e-7) << i;
      // The six-digit inverse returns RGB to within a few 1e-6.
      EXPECT_NEAR(back[3 * i + r], rgb[3 * i + r], 5e-6) << i;
    }
  }
}

TEST(Matrix3Affine, AppliesMatrixAndOffsets) {
  // Nine row-major coefficients come first, then the three offsets at indices 9 to 11.
  const matrix::Matrix3Affine identity_shift = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.1f, 0.2f, 0.3f};
  const matrix::Matrix3Affine mix = {0.393f, 0.769f, 0.189f, 0.349f, 0.686f, 0.168f,
                                     0.272f, 0.534f, 0.131f, -0.25f, 0.0f, 4.0f};
  const std::vector<float> in = testing::rgb_grid(9, 37);
  const std::size_t n = in.size() / 3;
  std::vector<float> out(in.size()), ref(in.size());
  matrix::matrix3_affine_f32(in.data(), out.data(), n, identity_shift);
  // Products with 1 and 0 are exact, so only adding the offset rounds and equality can be
  // demanded. The remainder i % 3 is the channel.
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i] + identity_shift[9 + i % 3]) << i;

  matrix::matrix3_affine_f32_scalar(in.data(), ref.data(), n, mix);
  testing::for_each_simd_target([&] {
    matrix::matrix3_affine_f32(in.data(), out.data(), n, mix);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t r = 0; r < 3; ++r) {
        const float* p = &in[3 * i];
        // The sum starts from the offset and adds channels 0, 1, 2 in turn. Float addition is not
        // associative, so regrouping these terms would break the exact match with the scalar
        // kernel.
        const float exact = ((mix[9 + r] + mix[3 * r] * p[0]) + mix[3 * r + 1] * p[1]) + mix[3 * r + 2] * p[2];
        EXPECT_EQ(ref[3 * i + r], exact);
        EXPECT_NEAR(out[3 * i + r], exact, 1e-6f) << i;
      }
    }
    // The tail pixels follow the formula exactly.
    for (std::size_t i = 3 * (n - n % 4); i < 3 * n; ++i) EXPECT_EQ(out[i], ref[i]);
  });
}

TEST(Matrix3Affine, StripsAndThreadCountGiveSameResult) {
  const matrix::Matrix3Affine p = {0.5f, -0.25f, 0.125f, 1, 2, 3, -1, 0.5f, 0.75f, 0.01f, 0.02f, 0.03f};
  constexpr std::size_t n = (std::size_t{1} << 20) + 5;
  const std::vector<float> grid = testing::rgb_grid(16);
  std::vector<float> in(3 * n);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = grid[i % grid.size()];
  testing::expect_thread_invariant(n, kSerialThreshold - 1, [&] {
    // A fresh buffer for each run keeps one run's pixels from hiding gaps in another's.
    std::vector<float> out(in.size());
    matrix::matrix3_affine_f32(in.data(), out.data(), n, p);
    return out;
  });
}

}  // namespace
}  // namespace mivra::imgproc::color
