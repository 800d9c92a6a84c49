/*
 * Tests the gray conversions at two levels: kernels against the scalar definitions, and the image
 * functions across sizes and thread counts. The scalar results are themselves anchored by
 * hand-computed pixels and by the Q14 formula written out again. Comparisons are exact, for floats
 * too, since the vector paths promise the same operations in the same order.
 */
#include "mivra/imgproc/color/gray.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "mivra/imgproc/color/color_test_util.hpp"
#include "mivra/imgproc/simd/stream_store.hpp"

namespace mivra::imgproc::color::gray {
namespace {

using testing::expect_kernel_exact;
using testing::random_values;

TEST(GrayU8, KnownPixels) {
  struct Case {
    std::uint8_t r, g, b, y;
  };
  // The dim cases pin the rounding: (0, 1, 0) gives 9617 + 8192 = 17809, which shifts down to 1,
  // while (1, 0, 0) gives 4899 + 8192 = 13091, below 16384, and so 0.
  const Case cases[] = {{255, 0, 0, 76}, {0, 255, 0, 150}, {0, 0, 255, 29}, {255, 255, 255, 255},
                        {1, 1, 1, 1},    {0, 1, 0, 1},     {1, 0, 0, 0},    {0, 0, 0, 0}};
  for (const Case& c : cases) {
    const std::uint8_t px[3] = {c.r, c.g, c.b};
    std::uint8_t y = 0;
    // A single pixel is too short for the pair multiply-add path, which hands it to the scalar
    // loop; the exhaustive test below covers the vector steps.
    kernels::gray_from_rgb_u8_kernel(px, &y, 1);
    EXPECT_EQ(y, c.y) << +c.r << "," << +c.g << "," << +c.b;
  }
}

// The vector path on every target against the Q14 formula for all 2^24 colours.
TEST(GrayU8, VectorEqualsFormulaOnEveryColour) {
  std::vector<std::uint8_t> rgb(std::size_t{3} << 24);
  for (std::uint32_t c = 0; c < (1u << 24); ++c) {
    // The index itself is the colour, red in the high byte: 0x010203 becomes (1, 2, 3).
    rgb[3 * c] = std::uint8_t(c >> 16), rgb[3 * c + 1] = std::uint8_t(c >> 8), rgb[3 * c + 2] = std::uint8_t(c);
  }
  std::vector<std::uint8_t> want(1u << 24), got(1u << 24);
  kernels::gray_from_rgb_u8_scalar(rgb.data(), want.data(), want.size());
  // Checks the scalar reference against the formula on about 4,000 colours. The odd step makes the
  // low byte vary too, instead of revisiting the same blue values.
  for (std::uint32_t c = 0; c < (1u << 24); c += 4099) {
    ASSERT_EQ(want[c], (4899 * (c >> 16) + 9617 * ((c >> 8) & 255) + 1868 * (c & 255) + 8192) >> 14);
  }
  // Index v * 0x010101 is the colour (v, v, v). The weights sum to 16384, so (16384 v + 8192) >>
  // 14 is v.
  for (std::uint32_t v = 0; v < 256; ++v) ASSERT_EQ(want[v * 0x010101u], v);  // gray stays gray
  mivra::testing::for_each_simd_target([&] {
    kernels::gray_from_rgb_u8_kernel(rgb.data(), got.data(), got.size());
    mivra::testing::expect_same_bytes(got, want);
  });
}

TEST(GrayU8, KernelTailsAndBounds) {
  const auto pool = random_values<std::uint8_t>(3 * 1100, 0, 255);
  // The two numbers are the samples per pixel read and written; they swap for the reverse
  // conversion.
  expect_kernel_exact(kernels::gray_from_rgb_u8_kernel, kernels::gray_from_rgb_u8_scalar, 3, 1, pool);
  expect_kernel_exact(kernels::rgb_from_gray_u8_kernel, kernels::rgb_from_gray_u8_scalar, 1, 3, pool);
}

TEST(GrayF32, KnownPixelsAndWeights) {
  // Comparing bit patterns catches a change in the last place that a printed decimal could hide.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kWeightR), 0x3E991687u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kWeightG), 0x3F1645A2u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kWeightB), 0x3DE978D5u);
  // The third pixel has channels outside 0..255. Its gray value is about 173.17, whereas clamping
  // the inputs first would give about 149.74.
  const float px[] = {1, 1, 1, 255, 255, 255, -10, 300, 0.5f};
  float y[3];
  kernels::gray_from_rgb_f32_kernel(px, y, 3);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], 255.0f);
  EXPECT_EQ(y[2], (0.299f * -10.0f + 0.587f * 300.0f) + 0.114f * 0.5f);  // unclamped
}

TEST(GrayF32, VectorEqualsScalarDefinition) {
  // The range includes negatives and values above 255, so a clamp in just one of the paths would
  // be noticed.
  const auto pool = random_values<float>(3 * 1100, -50.0, 300.0);
  expect_kernel_exact(kernels::gray_from_rgb_f32_kernel, kernels::gray_from_rgb_f32_scalar, 3, 1, pool);
  expect_kernel_exact(kernels::rgb_from_gray_f32_kernel, kernels::rgb_from_gray_f32_scalar, 1, 3, pool);
  testing::expect_streamed_exact(kernels::gray_from_rgb_f32_streamed, kernels::gray_from_rgb_f32_scalar, 3, 1, pool);
}

// Around the sizes from which a call streams its output, on one thread (the
// threshold) and on the pool (kParallelStreamFactor times it): the values of
// the scalar definition whichever stores write them and however many threads
// run.
TEST(GrayImpl, SameValuesAroundTheStreamingThreshold) {
  // A pixel counts as four floats, three read and one written, or 16 bytes; a row of 1024 is
  // therefore 16384 bytes.
  constexpr std::size_t kWidth = 1024, kPixelBytes = 4 * sizeof(float);
  // Rounds up, so threshold_rows is the first row count whose bytes reach the threshold and one
  // row fewer stays below it.
  const std::size_t threshold_rows = (simd::stream_threshold() + kWidth * kPixelBytes - 1) / (kWidth * kPixelBytes);
  for (std::size_t rows : {threshold_rows - 1, threshold_rows, simd::kParallelStreamFactor * threshold_rows}) {
    SCOPED_TRACE(::testing::Message() << kWidth << "x" << rows);
    auto src = mivra::testing::random_image<float, 3>(kWidth, rows, 5);
    std::vector<float> want(kWidth * rows);
    kernels::gray_from_rgb_f32_scalar(src.as_slice().data(), want.data(), want.size());
    // Each call allocates its own destination, so no run can pass on values left by an earlier
    // one.
    const auto convert = [&] {
      auto dst = image::Image<float, 1>::from_size_val({kWidth, rows}, 0.0f).value();
      EXPECT_TRUE(gray_from_rgb_impl(src, dst).has_value());
      return std::vector<float>(dst.as_slice().begin(), dst.as_slice().end());
    };
    testing::expect_same_bytes(convert(), want);
    testing::expect_thread_invariant(kWidth * rows, kSerialThreshold - 1, convert);
  }
}

TEST(GrayImpl, ThresholdAndThreadIndependent) {
  auto fill_u8 = [](std::span<std::uint8_t> s) {
    // Multiplying the index by a large odd constant scatters the values while keeping them
    // reproducible without a generator.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t((i * 2654435761u) >> 13);
  };
  auto fill_f32 = [](std::span<float> s) {
    // The remainder is below 25600, so the samples run from 0 to about 255.99 in steps of 0.01.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = float((i * 2654435761u) % 25600) * 0.01f;
  };
  testing::expect_threshold_independent<std::uint8_t, 3, std::uint8_t, 1>(
      [](const auto& s, auto& d) { return gray_from_rgb_impl(s, d); }, fill_u8);
  testing::expect_threshold_independent<float, 3, float, 1>(
      [](const auto& s, auto& d) { return gray_from_rgb_impl(s, d); }, fill_f32);
  testing::expect_threshold_independent<std::uint8_t, 1, std::uint8_t, 3>(
      [](const auto& s, auto& d) { return rgb_from_gray_impl(s, d); }, fill_u8);
}

TEST(GrayImpl, SizeMismatch) {
  // Both images hold 12 pixels, so a check on pixel count alone would accept them; width and
  // height must each match.
  auto src = image::Image<float, 1>::from_size_val({4, 3}, 1.0f).value();
  auto dst = image::Image<float, 3>::from_size_val({3, 4}, 0.0f).value();
  auto r = rgb_from_gray_impl(src, dst);
  ASSERT_FALSE(r.has_value());
  // The message lists the source size first, then the destination.
  EXPECT_EQ(r.error().message(), "Invalid image size (4, 3) mismatch (3, 4)");
}

}  // namespace
}  // namespace mivra::imgproc::color::gray
