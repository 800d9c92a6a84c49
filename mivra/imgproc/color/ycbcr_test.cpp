/*
 * Checks the colour conversions at two levels: the kernels on raw pixel runs, and the image
 * functions built on them. Fixed byte cases pin the scalar arithmetic to known values, and a
 * comparison over random data then ties the vector path to that scalar definition, so the two
 * tests depend on each other for full cover. The others deal with size errors, empty images,
 * independence from the threading threshold and floats outside 0..1.
 */
#include "mivra/imgproc/color/ycbcr.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "mivra/imgproc/color/color_test_util.hpp"

namespace mivra::imgproc::color::yuv {
namespace {

using Px = std::array<std::uint8_t, 3>;

// One pixel never meets the byte loop's bound (4 * lanes <= 3), so the scalar tail does the work
// here and in inverse.
Px forward(Px p, YccKind k) {
  Px out{};
  kernels::ycc_from_rgb_u8(p.data(), out.data(), 1, k);
  return out;
}
Px inverse(Px p, YccKind k) {
  Px out{};
  kernels::rgb_from_ycc_u8(p.data(), out.data(), 1, k);
  return out;
}

TEST(Ycc, EightBitRoundTrips) {
  struct Case {
    YccKind kind;
    Px rgb, ycc, back;
  };
  const YccKind C = YccKind::YCbCr, Y = YccKind::Yuv;
  // The last column differs from the first where chroma was clamped. Yuv red has luma 76, and 179
  // * 0.877 + 128 = 285 is stored as 255; on the way back 127 * 1.14 rounds to 145, and 76 + 145 =
  // 221.
  const Case cases[] = {
      {C, {255, 255, 255}, {255, 128, 128}, {255, 255, 255}}, {C, {0, 0, 0}, {0, 128, 128}, {0, 0, 0}},
      {C, {255, 0, 0}, {76, 255, 85}, {254, 0, 0}},           {C, {0, 255, 0}, {150, 21, 43}, {0, 255, 0}},
      {C, {0, 0, 255}, {29, 107, 255}, {0, 0, 254}},          {C, {10, 200, 30}, {124, 47, 75}, {10, 200, 30}},
      {Y, {255, 0, 0}, {76, 91, 255}, {221, 17, 1}},          {Y, {0, 255, 0}, {150, 54, 0}, {4, 254, 0}},
      {Y, {0, 0, 255}, {29, 239, 103}, {0, 0, 255}},          {Y, {128, 128, 128}, {128, 128, 128}, {128, 128, 128}},
      {Y, {10, 200, 30}, {124, 82, 28}, {10, 200, 31}},
  };
  for (const auto& c : cases) {
    // The casts to int make a failure print numbers, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(forward(c.rgb, c.kind), c.ycc) << int(c.rgb[0]) << "," << int(c.rgb[1]) << "," << int(c.rgb[2]);
    // Starts from the expected triple and not from the output of forward, so a mistake in one
    // direction does not also fail the other.
    EXPECT_EQ(inverse(c.ycc, c.kind), c.back) << int(c.ycc[0]) << "," << int(c.ycc[1]) << "," << int(c.ycc[2]);
  }
  // Extreme chroma on the way back saturates.
  EXPECT_EQ(inverse({0, 0, 0}, C), (Px{0, 135, 0}));
  EXPECT_EQ(inverse({255, 255, 255}, C), (Px{255, 121, 255}));
  // Both chroma inputs are 128 below neutral: green gains 128 * (0.395 + 0.581) = 124.9, rounded
  // to 125, while red and blue fall below 0 and clamp.
  EXPECT_EQ(inverse({0, 0, 0}, Y), (Px{0, 125, 0}));
  EXPECT_EQ(inverse({255, 255, 255}, Y), (Px{255, 131, 255}));
}

// The vector kernel Vec against its scalar definition Ref for one family.
template <typename T, auto Vec, auto Ref, YccKind kKind>
void expect_exact(const std::vector<T>& pool) {
  // The unary plus turns each lambda into a plain function pointer. That works only without
  // captures, which is why the kernels and the family are template parameters.
  testing::expect_kernel_exact<T, T>(+[](const T* s, T* d, std::size_t n) { Vec(s, d, n, kKind); },
                                     +[](const T* s, T* d, std::size_t n) { Ref(s, d, n, kKind); }, 3, 3, pool);
}

TEST(Ycc, VectorKernelsEqualTheScalarDefinitions) {
  using U8 = std::uint8_t;
  // Used as template arguments below, so they must be compile-time constants.
  constexpr YccKind C = YccKind::YCbCr, Y = YccKind::Yuv;
  const auto b = testing::random_values<U8>(3 * 1100, 0, 255);
  // Floats include values outside 0..1, which pass through unclamped.
  const auto f = testing::random_values<float>(3 * 1100, -0.25, 1.25);
  expect_exact<U8, kernels::ycc_from_rgb_u8, kernels::ycc_from_rgb_u8_scalar, C>(b);
  expect_exact<U8, kernels::ycc_from_rgb_u8, kernels::ycc_from_rgb_u8_scalar, Y>(b);
  expect_exact<U8, kernels::rgb_from_ycc_u8, kernels::rgb_from_ycc_u8_scalar, C>(b);
  expect_exact<U8, kernels::rgb_from_ycc_u8, kernels::rgb_from_ycc_u8_scalar, Y>(b);
  expect_exact<float, kernels::ycc_from_rgb_f32, kernels::ycc_from_rgb_f32_scalar, C>(f);
  expect_exact<float, kernels::ycc_from_rgb_f32, kernels::ycc_from_rgb_f32_scalar, Y>(f);
  expect_exact<float, kernels::rgb_from_ycc_f32, kernels::rgb_from_ycc_f32_scalar, C>(f);
  expect_exact<float, kernels::rgb_from_ycc_f32, kernels::rgb_from_ycc_f32_scalar, Y>(f);
}

TEST(Ycc, ImplChecksSizesAndIgnoresTheThreadCount) {
  for (YccKind kind : {YccKind::YCbCr, YccKind::Yuv}) {
    auto src = image::Image<std::uint8_t, 3>::from_size_val({640, 480}, 1).value();
    auto dst = image::Image<std::uint8_t, 3>::from_size_val({320, 240}, 9).value();
    // Both calls run before the first check, and each error must carry the source size followed by
    // the destination size.
    for (const auto& r : {ycc_from_rgb_impl(src, dst, kind), rgb_from_ycc_impl(src, dst, kind)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), image::ImageError::invalid_image_size(640, 480, 320, 240));
    }
    // Neither failed call may have touched the fill value.
    for (auto v : dst.as_slice()) ASSERT_EQ(v, 9);
    auto fsrc = image::Image<float, 3>::from_size_val({4, 4}, 0.5f).value();
    // Only the second dimension differs, so comparing the first alone would not be enough.
    auto fdst = image::Image<float, 3>::from_size_val({4, 5}, 0.0f).value();
    EXPECT_FALSE(ycc_from_rgb_impl(fsrc, fdst, kind).has_value());
    EXPECT_FALSE(rgb_from_ycc_impl(fsrc, fdst, kind).has_value());
    // An empty image is valid input and not a size error.
    auto esrc = image::Image<float, 3>::from_size_val({0, 0}, 0.0f).value();
    auto edst = image::Image<float, 3>::from_size_val({0, 0}, 0.0f).value();
    EXPECT_TRUE(ycc_from_rgb_impl(esrc, edst, kind).has_value());
  }
  auto fill_u8 = [](std::span<std::uint8_t> s) {
    // The product is formed before the shift and the cast keeps the low byte: index 1 gives
    // 324027, stored as 187. The pattern is varied but repeatable, so runs can be compared.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  };
  auto fill_f32 = [](std::span<float> s) {
    // The remainder is 0..999, so dividing by 999 covers 0 to 1 with both ends included.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>((i * 2654435761u >> 13) % 1000) / 999.0f;
  };
  using U8 = std::uint8_t;
  // The four calls meet both directions and both families at each depth, though not all eight
  // combinations.
  testing::expect_threshold_independent<U8, 3, U8, 3>(
      [](const auto& s, auto& d) { return ycc_from_rgb_impl(s, d, YccKind::YCbCr); }, fill_u8);
  testing::expect_threshold_independent<U8, 3, U8, 3>(
      [](const auto& s, auto& d) { return rgb_from_ycc_impl(s, d, YccKind::Yuv); }, fill_u8);
  testing::expect_threshold_independent<float, 3, float, 3>(
      [](const auto& s, auto& d) { return ycc_from_rgb_impl(s, d, YccKind::Yuv); }, fill_f32);
  testing::expect_threshold_independent<float, 3, float, 3>(
      [](const auto& s, auto& d) { return rgb_from_ycc_impl(s, d, YccKind::YCbCr); }, fill_f32);
}

TEST(Ycc, FloatGreyAndUnclampedValues) {
  for (YccKind kind : {YccKind::YCbCr, YccKind::Yuv}) {
    const float grey[3] = {0.3f, 0.3f, 0.3f};
    float out[3];
    // The luma weights add up to 1, so grey leaves both differences at about 0 and chroma at 0.5;
    // rounding calls for a tolerance.
    kernels::ycc_from_rgb_f32(grey, out, 1, kind);
    EXPECT_NEAR(out[0], 0.3f, 1e-6f);
    EXPECT_NEAR(out[1], 0.5f, 1e-6f);
    EXPECT_NEAR(out[2], 0.5f, 1e-6f);
  }
  const float red[3] = {1.0f, 0.0f, 0.0f};
  float ycc[3], back[3];
  kernels::ycc_from_rgb_f32(red, ycc, 1, YccKind::YCbCr);
  EXPECT_FLOAT_EQ(ycc[1], (1.0f - 0.299f) * 0.713f + 0.5f);  // 1.0 and up: no clamp
  // Luma is 0.299, so the value is 0.701 * 0.713 + 0.5 = 0.9998.
  EXPECT_GT(ycc[1], 0.99f);
  kernels::rgb_from_ycc_f32(ycc, back, 1, YccKind::YCbCr);
  EXPECT_NEAR(back[0], 1.0f, 1e-5f);
  EXPECT_NEAR(back[1], 0.0f, 1e-5f);
  // Luma is 0.068 and the third channel 1.932 * 0.877 + 0.5 = 2.194, so a clamp in either
  // direction would spoil the values recovered below.
  const float big[3] = {2.0f, -1.0f, 0.5f};
  kernels::ycc_from_rgb_f32(big, ycc, 1, YccKind::Yuv);
  kernels::rgb_from_ycc_f32(ycc, back, 1, YccKind::Yuv);
  EXPECT_NEAR(back[0], 2.0f, 2e-3f);  // the YUV pair is inverse only to about 3e-4 relative
  EXPECT_NEAR(back[1], -1.0f, 2e-3f);
}

}  // namespace
}  // namespace mivra::imgproc::color::yuv
