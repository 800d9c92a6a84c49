/*
 * Checks the brightness offset, the float-to-byte conversion and the weighted addition against
 * hand-computed values, then holds the byte path to the float path. The float pipeline,
 * add_weighted followed by float_to_u8_trunc, serves as the reference for add_weighted_u8, so both
 * must round at the same points to agree on every byte. Below that, the vector row is compared
 * with the scalar row on each SIMD target the test helper runs. Size mismatches are checked
 * through their exact error text.
 */
#include "mivra/imgproc/enhance/enhance.hpp"
#include "mivra/imgproc/enhance/enhance_rows.hpp"
#include "mivra/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

namespace mivra::imgproc::enhance {
namespace {

TEST(Enhance, BrightnessOffsetRoundsAwayAndSaturates) {
  // Cutting off the fraction would give 127 and -127 here, so both signs show that halves move
  // away from zero.
  EXPECT_EQ(brightness_offset(127.5f), 128);
  EXPECT_EQ(brightness_offset(-127.5f), -128);
  EXPECT_EQ(brightness_offset(0.49f), 0);
  EXPECT_EQ(brightness_offset(std::nanf("")), 0);
  // Values beyond the signed 16-bit range stop at its ends, infinity included, while NaN above
  // maps to 0.
  EXPECT_EQ(brightness_offset(1e30f), 32767);
  EXPECT_EQ(brightness_offset(-std::numeric_limits<float>::infinity()), -32768);
  const std::uint8_t src[4] = {0, 100, 200, 255};
  std::uint8_t dst[4];
  // 200 + 60 = 260 does not fit a byte and must clamp to 255 instead of wrapping to 4.
  adjust_brightness(src, dst, 4, 60);
  EXPECT_EQ(std::vector<int>(dst, dst + 4), (std::vector<int>{60, 160, 255, 255}));
  // -32768 has no positive counterpart in 16 bits, so the lowest offset also covers code that
  // works with its magnitude.
  adjust_brightness(src, dst, 4, -32768);
  EXPECT_EQ(std::vector<int>(dst, dst + 4), (std::vector<int>{0, 0, 0, 0}));
}

TEST(Enhance, FloatToBytesTruncatesAndSaturates) {
  // 0.99 and 254.99 tell truncation from rounding, which would give 1 and 255.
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
  // 0.5 * 1 + 0.5 * 2 = 1.5 is exact in binary, so plain equality is enough.
  ASSERT_TRUE(add_weighted(a, 0.5f, b, 0.5f, 0.0f, out).has_value());
  for (float v : out.as_slice()) EXPECT_EQ(v, 1.5f);
  auto c = image::Image<float, 3>::from_size_val({2, 2}, 2.0f).value();
  EXPECT_EQ(add_weighted(a, 1, c, 1, 0, out).error().message(), "Invalid image size (2, 1) mismatch (2, 2)");
}

TEST(Enhance, ByteAddWeightedGivesTheFloatPipelinesBytes) {
  const std::size_t w = 37, h = 23;
  std::vector<std::uint8_t> a(w * h * 3), b(w * h * 3);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Both factors are odd, so each sequence runs through all 256 byte values before it repeats.
    a[i] = static_cast<std::uint8_t>(i * 37 % 256);
    b[i] = static_cast<std::uint8_t>(i * 101 % 256);
  }
  std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end());
  const auto ia = image::Image<std::uint8_t, 3>::new_({w, h}, a).value();
  const auto ib = image::Image<std::uint8_t, 3>::new_({w, h}, b).value();
  const auto ja = image::Image<float, 3>::new_({w, h}, fa).value();
  const auto jb = image::Image<float, 3>::new_({w, h}, fb).value();
  const float nan = std::nanf("");
  // The third set gives -3 at index 0 and more than 255 where a is 255, so it reaches both clamps;
  // 1e9 saturates everything and NaN must give 0.
  for (const auto& [alpha, beta, gamma] : {std::tuple{0.5f, 0.5f, 0.0f}, {0.3f, 0.7f, 12.25f}, {1.7f, -0.4f, -3.0f},
                                          {0.1f, 0.1f, 1e9f}, {nan, 1.0f, 0.0f}, {1.0f / 3, 2.0f / 3, 0.5f}}) {
    auto sum = image::Image<float, 3>::from_size_val({w, h}, 0.0f).value();
    ASSERT_TRUE(add_weighted(ja, alpha, jb, beta, gamma, sum).has_value());
    std::vector<std::uint8_t> want(w * h * 3);
    float_to_u8_trunc(sum.as_slice(), want);
    auto got = image::Image<std::uint8_t, 3>::from_size_val({w, h}, 0).value();
    ASSERT_TRUE(add_weighted_u8(ia, alpha, ib, beta, gamma, got).has_value());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.as_slice().begin())) << alpha << " " << beta << " " << gamma;
  }
  // The vector row against the scalar row on every length up to a few vectors.
  for (std::size_t n = 0; n < 200; ++n) {
    // Lengths from 0 cover the empty row, rows shorter than one vector and every tail length; at
    // index 0 the sum is -20.5, which must clamp to 0.
    std::vector<std::uint8_t> s(n);
    detail::add_weighted_row_scalar(a.data(), b.data(), s.data(), n, 0.37f, 1.1f, -20.5f);
    testing::for_each_simd_target([&] {
      // A new buffer per target keeps one target's output from hiding bytes the next one fails to
      // write.
      std::vector<std::uint8_t> v(n);
      detail::add_weighted_row_vector(a.data(), b.data(), v.data(), n, 0.37f, 1.1f, -20.5f);
      ASSERT_EQ(s, v) << n;
    });
  }
  auto other = image::Image<std::uint8_t, 3>::from_size_val({w, h + 1}, 0).value();
  auto out = image::Image<std::uint8_t, 3>::from_size_val({w, h}, 0).value();
  EXPECT_EQ(add_weighted_u8(ia, 1, other, 1, 0, out).error().message(), "Invalid image size (37, 23) mismatch (37, 24)");
}

}  // namespace
}  // namespace mivra::imgproc::enhance
