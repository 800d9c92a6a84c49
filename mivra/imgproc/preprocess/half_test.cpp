/*
 * Tests the half conversions with chosen bit patterns, then over the 65536 half values, and
 * finally compares the vector row with the scalar row. The widening function supplies exact inputs
 * for the narrowing one, so the exhaustive test depends on both.
 */
#include "mivra/imgproc/preprocess/half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "mivra/imgproc/preprocess/half_rows.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::preprocess {
namespace {

TEST(Half, Cases) {
  struct Case {
    float v;
    std::uint16_t want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Ties go to the even mantissa: 0x1p-25 is half the smallest subnormal and becomes 0, while
  // 0x3p-25 is 1.5 steps and becomes 2. 65520 lies midway between 65504 and 65536 and becomes
  // infinity. The NaN 0xFF800001 loses its payload bit in the shift, and the quiet bit keeps it a
  // NaN.
  const Case cases[] = {
      {0.0f, 0x0000},           {-0.0f, 0x8000},          {1.0f, 0x3C00},
      {-2.0f, 0xC000},          {65504.0f, 0x7BFF},       {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},       {1e9f, 0x7C00},           {-1e9f, 0xFC00},
      {inf, 0x7C00},            {-inf, 0xFC00},           {0x1p-14f, 0x0400},
      {0x1p-24f, 0x0001},       {0x1p-25f, 0x0000},       {0x3p-25f, 0x0002},
      {0x1.8p-24f, 0x0002},     {0x1.4p-24f, 0x0001},     {1.0f + 0x1p-11f, 0x3C00},
      {1.0f + 0x3p-11f, 0x3C02}, {1.0f + 0x1.2p-11f, 0x3C01}, {0.447058856f, 0x3727},
      {std::bit_cast<float>(0x7FC00000u), 0x7E00},     {std::bit_cast<float>(0xFF800001u), 0xFE00},
  };
  for (const Case& c : cases) EXPECT_EQ(half_from_float(c.v), c.want) << c.v;
}

// Every finite half reads back exactly, and every midpoint between two
// neighbouring halves rounds to the one with an even mantissa.
TEST(Half, ExhaustiveRoundTripAndTies) {
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const float v = float_from_half(bits);
    // NaNs are not compared by bits because narrowing sets the quiet bit: 0x7C01 would return as
    // 0x7E01.
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) {
      EXPECT_TRUE(std::isnan(v));
      continue;
    }
    ASSERT_EQ(half_from_float(v), bits) << h;
    // 0x7BFF is the largest finite half, and its successor is infinity, so it has no midpoint to
    // test.
    if ((h & 0x7FFF) < 0x7BFF) {
      const float next = float_from_half(static_cast<std::uint16_t>(h + 1));
      const float mid = std::midpoint(v, next);  // exact: one more mantissa bit
      const std::uint16_t even = (h & 1) == 0 ? bits : static_cast<std::uint16_t>(h + 1);
      ASSERT_EQ(half_from_float(mid), even) << h;
    }
  }
}

TEST(Half, VectorMatchesScalar) {
  std::mt19937 rng(7);
  std::vector<float> src;
  // Random bit patterns reach the special values, the second range crosses the overflow limit, and
  // the third straddles 2^-14, where subnormals begin.
  for (int i = 0; i < 40000; ++i) src.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  for (int i = 0; i < 40000; ++i) src.push_back(std::uniform_real_distribution<float>(-70000.0f, 70000.0f)(rng));
  for (int i = 0; i < 40000; ++i) src.push_back(std::uniform_real_distribution<float>(-1e-4f, 1e-4f)(rng));
  src.push_back(std::numeric_limits<float>::infinity());
  src.push_back(65520.0f);
  std::vector<std::uint16_t> want(src.size());
  detail::half_from_float_row_scalar(src.data(), want.data(), src.size());
  testing::for_each_simd_target([&] {
    // The short lengths exercise the scalar tail that follows the last full vector.
    for (std::size_t n : {src.size(), std::size_t{1}, std::size_t{7}, std::size_t{17}}) {
      std::vector<std::uint16_t> got(n, 0xABCD);
      detail::half_from_float_row_vector(src.data(), got.data(), n);
      ASSERT_EQ(got, std::vector<std::uint16_t>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  });
}

}  // namespace
}  // namespace mivra::imgproc::preprocess
