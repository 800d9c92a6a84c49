/*
 * Checks the public normalization functions, and the row kernel behind the RGB byte map, against
 * scalar results. Inputs come from fixed seeds or formulas, so a failure repeats. Where two forms
 * of the arithmetic are easily confused, fused against rounded or division against multiplying by
 * a reciprocal, the test also records that its data tells them apart, since equality alone would
 * prove little. Other cases cover short buffers, mismatched sizes and zero divisors, with
 * destinations prefilled so that stray writes show.
 */
#include "mivra/imgproc/normalize/normalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/normalize/normalize_rows.hpp"
#include "mivra/imgproc/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::normalize {
namespace {

TEST(NormalizeRgbU8, FusedBlocksThenRoundedTail) {
  // A scale and bias whose product and sum round differently with and
  // without fusion, so the two forms are told apart.
  const std::array<float, 3> scale{0.1f, 1.0f / 3.0f, 0.017f};
  const std::array<float, 3> bias{-0.3f, 0.7f, -2.1f};
  std::vector<std::uint8_t> src(67 * 3);
  // 37 is odd, so the 201 bytes are all different modulo 256 and exercise most byte values.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(37 * i + 11);
  bool forms_differ = false;
  testing::for_each_simd_target([&] {
    for (const std::size_t n : {11, 16, 19, 40, 67}) {
      std::vector<float> dst(3 * n, -1.0f);
      normalize_rgb_u8(std::span(src).first(3 * n), dst, n, scale, bias);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
          const float x = static_cast<float>(src[3 * i + c]);
          const float fused = std::fma(scale[c], x, bias[c]);
          const float product = scale[c] * x;
          const float separate = bias[c] + product;
          forms_differ |= fused != separate;
          // n / 8 * 8 is the end of the last whole block: for n = 19, pixels 0 to 15 must be fused
          // and 16 to 18 rounded twice, while n = 16 and n = 40 leave no tail.
          ASSERT_EQ(dst[3 * i + c], i < n / 8 * 8 ? fused : separate)
              << "n " << n << " pixel " << i << " channel " << c;
        }
      }
    }
  });
  // Had both forms agreed on all samples, the comparison above would pass whichever one the code
  // used.
  EXPECT_TRUE(forms_differ);
}

// The vector row gives the scalar row's bits on every target, at pixel counts
// around the vector widths (4, 8 and 16 lanes), and writes nothing past them.
TEST(NormalizeRgbU8, VectorRowEqualsScalarRowOnEveryTarget) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes(3 * 1027);
  for (auto& v : bytes) v = static_cast<std::uint8_t>(rng());
  // The first two bytes belong to every non-empty prefix, so even a one-pixel row meets both ends
  // of the byte range.
  bytes[0] = 0;
  bytes[1] = 255;
  // The first pair folds (x / 255 - mean) / std into one affine map: scale = 1 / (std * 255) and
  // bias = -mean / std.
  const std::array<std::pair<std::array<float, 3>, std::array<float, 3>>, 3> params{{
      {{1.0f / (0.229f * 255.0f), 1.0f / (0.224f * 255.0f), 1.0f / (0.225f * 255.0f)},
       {-0.485f / 0.229f, -0.456f / 0.224f, -0.406f / 0.225f}},
      {{0.1f, 1.0f / 3.0f, 0.017f}, {-0.3f, 0.7f, -2.1f}},
      // Overflow to infinity, signed zeros, subnormal products and sums.
      {{3e38f, -0.0f, 1e-40f}, {-0.0f, 0.0f, -1e-38f}},
  }};
  testing::for_each_simd_target([&] {
    for (const auto& [scale, bias] : params) {
      for (const std::size_t pixels : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 1027}) {
        // A copy of the exact length, so that a read past 3 * pixels leaves the vector instead of
        // landing on further valid bytes.
        const std::vector<std::uint8_t> src(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(3 * pixels));
        // The three extra floats stay at -7 in both buffers unless a kernel writes past its last
        // pixel; the comparison includes them.
        std::vector<float> want(3 * pixels + 3, -7.0f), got(3 * pixels + 3, -7.0f);
        detail::affine_rgb_fused_scalar(src.data(), want.data(), pixels, scale, bias);
        detail::affine_rgb_fused_vector(src.data(), got.data(), pixels, scale, bias);
        // Comparing bytes also separates -0.0 from 0.0, which == would treat as equal.
        ASSERT_EQ(0, std::memcmp(want.data(), got.data(), got.size() * sizeof(float)))
            << "pixels " << pixels << " scale " << scale[0];
      }
    }
  });
}

TEST(NormalizeRgbU8, ProcessesOnlyWhatBothSlicesHold) {
  const std::vector<std::uint8_t> src(3 * 5, 2);
  std::vector<float> dst(3 * 4, -1.0f);
  // min(5, 100, 4) = 4 pixels, limited here by the destination; with the larger buffer below it is
  // 5, so float 14 is the last one written.
  normalize_rgb_u8(src, dst, 100, {1, 1, 1}, {0, 0, 0});
  EXPECT_EQ(dst, std::vector<float>(12, 2.0f));
  std::vector<float> big(3 * 9, -1.0f);
  normalize_rgb_u8(src, big, 100, {1, 1, 1}, {0, 0, 0});
  EXPECT_EQ(big[14], 2.0f);
  EXPECT_EQ(big[15], -1.0f);
  std::vector<float> none(6, -1.0f);
  normalize_rgb_u8(src, none, 0, {1, 1, 1}, {0, 0, 0});
  EXPECT_EQ(none, std::vector<float>(6, -1.0f));
}

TEST(NormalizeMeanStd, TrueDivisionPerChannel) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 255);
  const std::size_t w = 37, h = 41;
  std::vector<float> px(w * h * 3);
  for (auto& v : px) v = u(rng);
  px[0] = 0.485f;  // equal to the mean: 0 / 0 below
  const auto src = image::Image<float, 3>::new_({w, h}, px).value();
  const std::array<float, 3> mean{0.485f, 0.456f, 0.406f};
  auto dst = image::Image<float, 3>::from_size_val({w, h}, 0).value();
  ASSERT_TRUE(normalize_mean_std(src, dst, mean, {0.0f, 0.224f, 0.225f}));
  EXPECT_TRUE(std::isnan(dst.as_slice()[0]));
  // Holds because the seeded value for channel 0 of pixel 1 exceeds the mean; another seed could
  // draw one below 0.485 and give negative infinity.
  EXPECT_EQ(dst.as_slice()[3], std::numeric_limits<float>::infinity());

  // Overwrites the NaN and infinities of the zero-std run; the element-wise comparison below reads
  // this result.
  ASSERT_TRUE(normalize_mean_std(src, dst, mean, {0.229f, 0.224f, 0.225f}));
  // 41 rows in groups of 16.
  testing::expect_thread_invariant(h, kRowsPerItem, [&] {
    auto out = image::Image<float, 3>::from_size_val({w, h}, 0).value();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns an
    // image.
    EXPECT_TRUE(normalize_mean_std(src, out, mean, {0.229f, 0.224f, 0.225f}));
    return out;
  });
  const std::array<float, 3> s{0.229f, 0.224f, 0.225f};
  bool reciprocal_differs = false;
  for (std::size_t i = 0; i < px.size(); ++i) {
    const float diff = px[i] - mean[i % 3];
    const float inv = 1.0f / s[i % 3];
    reciprocal_differs |= diff * inv != diff / s[i % 3];
    ASSERT_EQ(dst.as_slice()[i], diff / s[i % 3]) << i;
  }
  EXPECT_TRUE(reciprocal_differs);
}

TEST(NormalizeMeanStd, BytesEqualTheirFloatCopy) {
  std::mt19937 rng(6);
  const std::size_t w = 29, h = 35;
  std::vector<std::uint8_t> px(w * h * 3);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng());
  std::vector<float> pf(px.begin(), px.end());
  const auto src8 = image::Image<std::uint8_t, 3>::new_({w, h}, px).value();
  const auto srcf = image::Image<float, 3>::new_({w, h}, pf).value();
  // The second pair has a zero std on a zero mean, so byte 0 gives NaN and other bytes infinity,
  // then a negative and a very small divisor.
  for (const auto& [mean, stdv] : {std::pair<std::array<float, 3>, std::array<float, 3>>{{123.675f, 116.28f, 103.53f},
                                                                                         {58.395f, 57.12f, 57.375f}},
                                   {{0, 128, 255}, {0, -3, 1e-3f}}}) {
    auto a = image::Image<float, 3>::from_size_val({w, h}, 0).value();
    auto b = image::Image<float, 3>::from_size_val({w, h}, 0).value();
    ASSERT_TRUE(normalize_mean_std_u8(src8, a, mean, stdv));
    ASSERT_TRUE(normalize_mean_std(srcf, b, mean, stdv));
    // NaN never equals itself, so the bits are compared.
    EXPECT_EQ(0, std::memcmp(a.as_ptr(), b.as_ptr(), a.numel() * sizeof(float)));
  }
  // Width and height are swapped, so the pixel count still matches and only a check of each
  // dimension can reject it.
  auto wrong = image::Image<float, 3>::from_size_val({h, w}, 0).value();
  EXPECT_EQ(normalize_mean_std_u8(src8, wrong, {0, 0, 0}, {1, 1, 1}).error(),
            image::ImageError::invalid_image_size(w, h, h, w));
}

TEST(NormalizeMeanStd, SizeMismatchWritesNothing) {
  const auto src = image::Image<float, 3>::from_size_val({4, 3}, 1).value();
  auto dst = image::Image<float, 3>::from_size_val({3, 4}, 0).value();
  auto r = normalize_mean_std(src, dst, {0, 0, 0}, {1, 1, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid image size (4, 3) mismatch (3, 4)");
  // With source 1, mean 0 and std 1, a write here would have left 1.
  EXPECT_EQ(dst.as_slice()[0], 0.0f);
}

// One pixel of four channels: 255 * 2 - 1 = 509, 0 + 0.5, 51 unchanged, and the fourth channel
// ignores scale and bias.
TEST(NormalizeAny, ScaleAndBiasOnTheFirstThreeChannels) {
  const std::vector<std::uint8_t> src = {255, 0, 51, 255};
  std::vector<float> out(4);
  normalize_any(src, out, 4, {2.0f, 1.0f, 1.0f}, {-1.0f, 0.5f, 0.0f});
  EXPECT_EQ(out[0], 509.0f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 51.0f);
  EXPECT_EQ(out[3], 255.0f * 0.003921569f);
}

}  // namespace
}  // namespace mivra::imgproc::normalize
