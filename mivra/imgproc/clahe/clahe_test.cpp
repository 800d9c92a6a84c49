/*
 * Checks that the choice of blend, SIMD target and thread count leaves the CLAHE bytes unchanged,
 * and that bad arguments give the documented errors. The comparisons feed seeded synthetic images
 * through clahe_with, which accepts the blend as an argument, while the error cases call the
 * public entry. Expected bytes come from the scalar blend, not from stored images, so a change to
 * the tables that both blends share would go unnoticed here.
 */
#include "mivra/imgproc/clahe/clahe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include "mivra/imgproc/clahe/clahe_internal.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::clahe {
namespace {

using image::Image;

// The standard fixes the output of mt19937, so a seed names the same image on any platform. Sums
// past 255 wrap, which adds sharp edges to the ramp.
Image<std::uint8_t, 1> ramp_noise(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) data[y * w + x] = static_cast<std::uint8_t>((x * 3 + y * 2 + rng() % 40) % 256);
  return Image<std::uint8_t, 1>::new_({w, h}, std::move(data)).value();
}

std::vector<std::uint8_t> run(const Image<std::uint8_t, 1>& src, std::size_t tx, std::size_t ty, double clip,
                              detail::BlendRun blend) {
  auto dst = Image<std::uint8_t, 1>::from_size_val(src.size(), 0).value();
  EXPECT_TRUE(detail::clahe_with(src, dst, tx, ty, clip, blend).has_value());
  return {dst.as_slice().begin(), dst.as_slice().end()};
}

TEST(Clahe, VectorBlendGivesTheScalarBytesOnEveryTarget) {
  // The small sizes have fewer columns or rows than some grids have tiles, so whole tiles lie in
  // the padding: 1 x 40 on 16 x 2 gives sixteen tile columns of width 1, fifteen of them folded
  // back.
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{517, 203}, {1, 40}, {33, 1}, {64, 60}, {15, 17}}) {
    const auto src = ramp_noise(w, h, static_cast<std::uint32_t>(w * h));
    for (const auto& [tx, ty, clip] : {std::tuple<std::size_t, std::size_t, double>{8, 8, 40.0}, {3, 5, 2.0},
                                     {1, 1, 0.0}, {16, 2, 4.0}}) {
      const auto scalar = run(src, tx, ty, clip, detail::blend_run_scalar);
      testing::for_each_simd_target([&] {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " tiles " << tx << "x" << ty << " clip " << clip);
        testing::expect_same_bytes(run(src, tx, ty, clip, detail::blend_run_vector), scalar);
      });
    }
  }
}

TEST(Clahe, ThreadCountIndependent) {
  // The blend runs in bands of 16 rows and the tile histograms one item per
  // tile: 203 rows and 8 x 8 tiles split both.
  const auto src = ramp_noise(517, 203, 517 * 203);
  for (const auto& [tx, ty, clip] : {std::tuple<std::size_t, std::size_t, double>{8, 8, 40.0}, {3, 5, 2.0}}) {
    testing::expect_thread_invariant(203, 16, [&] { return run(src, tx, ty, clip, detail::blend_run_vector); });
  }
}

TEST(Clahe, Errors) {
  const auto src = ramp_noise(10, 8, 1);
  auto dst = Image<std::uint8_t, 1>::from_size_val({8, 10}, 0).value();
  EXPECT_EQ(clahe(src, dst, 8, 8, 40).error().message(), "Invalid image size (10, 8) mismatch (8, 10)");
  auto ok_dst = Image<std::uint8_t, 1>::from_size_val({10, 8}, 0).value();
  EXPECT_EQ(clahe(src, ok_dst, 0, 8, 40).error().message(), "Invalid image size (0, 8) mismatch (1, 1)");
  EXPECT_EQ(clahe(src, ok_dst, std::size_t{1} << 31, 1, 40).error().message(),
            "Invalid image size (2147483648, 1) mismatch (1, 1)");
  // Each side is just below the limit, but the table size, about 2^70 bytes, overflows the checked
  // product, so the call fails before it allocates.
  EXPECT_FALSE(clahe(src, ok_dst, (std::size_t{1} << 31) - 1, (std::size_t{1} << 31) - 1, 40).has_value());
  const auto empty = Image<std::uint8_t, 1>::from_size_val({0, 5}, 0).value();
  auto empty_dst = Image<std::uint8_t, 1>::from_size_val({0, 5}, 0).value();
  EXPECT_EQ(clahe(empty, empty_dst, 8, 8, 40).error().message(), "Invalid image size (0, 5) mismatch (1, 1)");
  // NaN and huge clip limits convert by saturation.
  EXPECT_TRUE(clahe(src, ok_dst, 2, 2, std::nan("")).has_value());
  // The tiles hold 5 x 4 = 20 pixels, so the saturated limit clips nothing.
  EXPECT_TRUE(clahe(src, ok_dst, 2, 2, 1e300).has_value());
}

}  // namespace
}  // namespace mivra::imgproc::clahe
