/*
 * Tests channel reordering and alpha removal at two levels, kernels and image operations. Kernels
 * are compared byte for byte with their scalar counterparts, and small literal pixels then fix the
 * channel order itself, which a comparison between two kernels can't do. Compositing is also held
 * against a separately written model, over large sweeps of values. The image tests cover row
 * grouping, empty and mismatched sizes, and independence from thread count.
 */
#include "mivra/imgproc/color/rgb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mivra/imgproc/color/color_test_util.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::rgb {
namespace {

using testing::expect_kernel_exact;
using testing::random_values;

TEST(ChannelOps, KernelsEqualScalarAndMoveChannels) {
  const auto u8 = random_values<std::uint8_t>(4 * 1100, 0, 255);
  // The range goes below 0 and above 1 because moving channels must not clamp floats.
  const auto f32 = random_values<float>(3 * 1100, -1.0, 2.0);
  expect_kernel_exact(kernels::bgr_from_rgb_u8_kernel, kernels::bgr_from_rgb_u8_scalar, 3, 3, u8);
  expect_kernel_exact(kernels::bgr_from_rgb_f32_kernel, kernels::bgr_from_rgb_f32_scalar, 3, 3, f32);
  expect_kernel_exact(kernels::bgra_from_rgb_u8_kernel, kernels::bgra_from_rgb_u8_scalar, 3, 4, u8);
  expect_kernel_exact(kernels::rgba_from_rgb_u8_kernel, kernels::rgba_from_rgb_u8_scalar, 3, 4, u8);
  testing::expect_streamed_exact(kernels::bgr_from_rgb_u8_streamed, kernels::bgr_from_rgb_u8_scalar, 3, 3, u8);
  testing::expect_streamed_exact(kernels::bgr_from_rgb_f32_streamed, kernels::bgr_from_rgb_f32_scalar, 3, 3, f32);
  testing::expect_streamed_exact(kernels::bgra_from_rgb_u8_streamed, kernels::bgra_from_rgb_u8_scalar, 3, 4, u8);
  testing::expect_streamed_exact(kernels::rgba_from_rgb_u8_streamed, kernels::rgba_from_rgb_u8_scalar, 3, 4, u8);

  // Three distinct values make any wrong order visible. One pixel is too few for a vector block,
  // so this covers the scalar part of each kernel.
  const std::uint8_t px[3] = {1, 2, 3};
  std::uint8_t bgr[3], bgra[4], rgba[4];
  kernels::bgr_from_rgb_u8_kernel(px, bgr, 1);
  kernels::bgra_from_rgb_u8_kernel(px, bgra, 1);
  kernels::rgba_from_rgb_u8_kernel(px, rgba, 1);
  // Widening to int makes a failure print numbers instead of characters.
  EXPECT_EQ(std::vector<int>(bgr, bgr + 3), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(std::vector<int>(bgra, bgra + 4), (std::vector<int>{3, 2, 1, 255}));
  EXPECT_EQ(std::vector<int>(rgba, rgba + 4), (std::vector<int>{1, 2, 3, 255}));
}

TEST(ChannelOps, BgrTwiceIsIdentityAcrossThreshold) {
  auto fill = [](std::span<std::uint8_t> s) {
    // The term i * 7 alone repeats every 256 bytes. Adding i >> 9 shifts the pattern every 512
    // bytes, so a block copied from the wrong place is more likely to show.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(i * 7 + (i >> 9));
  };
  testing::expect_threshold_independent<std::uint8_t, 3, std::uint8_t, 3>(
      [](const auto& s, auto& d) { return bgr_from_rgb_impl(s, d); }, fill);
  testing::expect_threshold_independent<std::uint8_t, 3, std::uint8_t, 4>(
      [](const auto& s, auto& d) { return rgba_from_rgb_impl(s, d); }, fill);
  auto src = image::Image<std::uint8_t, 3>::from_size_val({1024, 1025}, 0).value();
  fill(src.as_slice_mut());
  auto once = image::Image<std::uint8_t, 3>::from_size_val({1024, 1025}, 0).value();
  auto twice = image::Image<std::uint8_t, 3>::from_size_val({1024, 1025}, 0).value();
  ASSERT_TRUE(bgr_from_rgb_impl(src, once).has_value());
  ASSERT_TRUE(bgr_from_rgb_impl(once, twice).has_value());
  EXPECT_TRUE(std::equal(src.as_slice().begin(), src.as_slice().end(), twice.as_slice().begin()));
}

// Composite over the background by the float definition, written independently.
std::uint8_t composite_model(int x, int a, int bg) {
  // Float is deliberate: the model must make the same rounding errors as the kernel, since double
  // could fall on the other side of a half.
  const float af = float(a) / 255.0f;
  const float v = af * float(x) + (1.0f - af) * float(bg);
  // Since v is not negative, floor plus a test of the fraction equals rounding half away from
  // zero.
  const float r = std::floor(v) + ((v - std::floor(v)) >= 0.5f ? 1.0f : 0.0f);
  return std::uint8_t(std::min(r, 255.0f));
}

TEST(AlphaRemoval, CompositeKnownValues) {
  struct Case {
    int x, a, bg, want;
  };
  // In the third case a = 128/255, about 0.502, so v = 0.502*3 + 0.498*2 = 2.502, which rounds up
  // to 3. Alpha 255 must return x unchanged and alpha 0 the background.
  const Case cases[] = {{255, 128, 0, 128}, {0, 128, 255, 127}, {3, 128, 2, 3}, {200, 255, 17, 200},
                        {200, 0, 17, 17},   {0, 0, 255, 255},   {255, 255, 0, 255}};
  for (const Case& c : cases) {
    EXPECT_EQ(kernels::composite(std::uint8_t(c.x), std::uint8_t(c.a), std::uint8_t(c.bg)), c.want)
        << c.x << " " << c.a << " " << c.bg;
  }
  // Every (x, alpha, background) against the model.
  for (int x = 0; x < 256; ++x) {
    for (int a = 0; a < 256; ++a) {
      // Steps of 15 give 18 backgrounds and include both ends, 0 and 255.
      for (int bg = 0; bg < 256; bg += 15) {
        // ASSERT stops at the first mismatch; over a million combinations would otherwise each
        // report.
        ASSERT_EQ(kernels::composite(std::uint8_t(x), std::uint8_t(a), std::uint8_t(bg)), composite_model(x, a, bg));
      }
    }
  }
}

// The kernels are template parameters so that the lambdas below capture nothing and can convert to
// plain function pointers, which the leading + forces.
template <void (*Kernel)(const std::uint8_t*, std::uint8_t*, std::size_t, const Background*),
          void (*Scalar)(const std::uint8_t*, std::uint8_t*, std::size_t, const Background*)>
void check_alpha_kernels(const std::vector<std::uint8_t>& pool) {
  // Static storage lets the lambdas use the background without capturing it.
  static const Background kBg = {10, 20, 30};
  expect_kernel_exact(+[](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { Kernel(s, d, n, nullptr); },
                      +[](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { Scalar(s, d, n, nullptr); }, 4,
                      3, pool);
  expect_kernel_exact(+[](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { Kernel(s, d, n, &kBg); },
                      +[](const std::uint8_t* s, std::uint8_t* d, std::size_t n) { Scalar(s, d, n, &kBg); }, 4, 3,
                      pool);
}

TEST(AlphaRemoval, KernelsEqualScalar) {
  auto pool = random_values<std::uint8_t>(4 * 1100, 0, 255);
  // Index 3 is the alpha byte in both layouts, so one pool serves both. A step of 16 bytes touches
  // every fourth pixel, alternating 255 and 0, while the other alphas stay random.
  for (std::size_t i = 3; i < pool.size(); i += 16) pool[i] = (i / 16) % 2 ? 0 : 255;  // some opaque, some clear
  check_alpha_kernels<kernels::rgb_from_rgba_u8_kernel, kernels::rgb_from_rgba_u8_scalar>(pool);
  check_alpha_kernels<kernels::rgb_from_bgra_u8_kernel, kernels::rgb_from_bgra_u8_scalar>(pool);
  // Every colour value with every alpha, through the vector path.
  std::vector<std::uint8_t> all(4 * 65536), got(3 * 65536);
  // The low byte of i is the colour and the high byte the alpha. For i = 32784 the pixel is (16,
  // 239, 0, 128); channel 2 is never set and stays 0.
  for (int i = 0; i < 65536; ++i) all[4 * i] = std::uint8_t(i), all[4 * i + 1] = 255 - (i & 255), all[4 * i + 3] = std::uint8_t(i >> 8);
  const Background bg = {200, 1, 128};
  mivra::testing::for_each_simd_target([&] {
    kernels::rgb_from_rgba_u8_kernel(all.data(), got.data(), 65536, &bg);
    for (int i = 0; i < 65536; ++i) {
      ASSERT_EQ(got[3 * i], composite_model(i & 255, i >> 8, 200)) << i;
      ASSERT_EQ(got[3 * i + 1], composite_model(255 - (i & 255), i >> 8, 1));
      ASSERT_EQ(got[3 * i + 2], composite_model(0, i >> 8, 128));
    }
  });
}

TEST(AlphaRemoval, Operations) {
  // 17 rows: two row groups.
  auto src = image::Image<std::uint8_t, 4>::from_size_val({3, 17}, 0).value();
  auto s = src.as_slice_mut();
  for (std::size_t p = 0; p < 3 * 17; ++p) s[4 * p] = 1, s[4 * p + 1] = 2, s[4 * p + 2] = 3, s[4 * p + 3] = 4;
  // The image has 3 * 17 = 51 pixels, so index 50 is the last one, in the second row group.
  s[4 * 50 + 3] = 0;  // last pixel fully transparent
  auto dst = image::Image<std::uint8_t, 3>::from_size_val({3, 17}, 9).value();
  ASSERT_TRUE(rgb_from_bgra(src, dst, std::nullopt).has_value());
  EXPECT_EQ(std::vector<int>(dst.as_slice().begin(), dst.as_slice().begin() + 3), (std::vector<int>{3, 2, 1}));
  // The last pixel has alpha 0 yet keeps its colour, since no background was given.
  EXPECT_EQ(std::vector<int>(dst.as_slice().end() - 3, dst.as_slice().end()), (std::vector<int>{3, 2, 1}));
  ASSERT_TRUE(rgb_from_bgra(src, dst, Background{10, 20, 30}).has_value());
  // The background comes out as given, not reversed, although the source is in B, G, R order.
  EXPECT_EQ(std::vector<int>(dst.as_slice().end() - 3, dst.as_slice().end()), (std::vector<int>{10, 20, 30}));
  ASSERT_TRUE(rgb_from_rgba(src, dst, std::nullopt).has_value());
  EXPECT_EQ(std::vector<int>(dst.as_slice().begin(), dst.as_slice().begin() + 3), (std::vector<int>{1, 2, 3}));

  // Zero width returns early, while zero height leaves no rows to convert; both count as success.
  for (image::ImageSize empty : {image::ImageSize{0, 4}, image::ImageSize{4, 0}}) {
    auto es = image::Image<std::uint8_t, 4>::from_size_val(empty, 0).value();
    auto ed = image::Image<std::uint8_t, 3>::from_size_val(empty, 0).value();
    EXPECT_TRUE(rgb_from_rgba(es, ed, Background{1, 2, 3}).has_value());
  }
  auto wrong = image::Image<std::uint8_t, 3>::from_size_val({3, 16}, 9).value();
  auto r = rgb_from_rgba(src, wrong, Background{1, 2, 3});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid image size (3, 17) mismatch (3, 16)");
  // The fill value 9 must survive, proving that the size check comes before any write.
  for (auto v : wrong.as_slice()) ASSERT_EQ(v, 9);
}

TEST(AlphaRemoval, ThreadCountIndependent) {
  // 301 x 257 pixels: above the serial threshold, so the pixels go in strips.
  auto src = image::Image<std::uint8_t, 4>::from_size_val({301, 257}, 0).value();
  auto s = src.as_slice_mut();
  // The product is taken before the shift, giving repeatable, well-mixed bytes for colour and
  // alpha alike.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(i * 2654435761u >> 11);
  testing::expect_thread_invariant(301 * 257, kSerialThreshold - 1, [&] {
    auto out = image::Image<std::uint8_t, 3>::from_size_val({301, 257}, 0).value();
    EXPECT_TRUE(rgb_from_rgba(src, out, Background{5, 6, 7}).has_value());
    return out;
  });
}

}  // namespace
}  // namespace mivra::imgproc::color::rgb
