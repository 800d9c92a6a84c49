/*
 * Runs the row-group loops on small images and checks that elements are paired by position,
 * including in a short last group, and that the thread count does not change the result.
 */
#include "mivra/imgproc/parallel.hpp"
#include "mivra/testing/testing.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace mivra::imgproc {
namespace {

TEST(ParIterRows, PairsPixelsInOrder) {
  // Heights cover no group, a partial one, exactly one, one row over, and two and a half groups of
  // 16.
  for (std::size_t h : {0u, 1u, 16u, 17u, 40u}) {
    auto src = image::Image<std::uint8_t, 3>::from_size_val({5, h}, 0).value();
    auto dst = image::Image<float, 1>::from_size_val({5, h}, 0.0f).value();
    auto s = src.as_slice_mut();
    std::iota(s.begin(), s.end(), 0);
    par_iter_rows(src, dst, [](std::span<const std::uint8_t, 3> p, std::span<float, 1> q) {
      q[0] = float(p[0]) + float(p[1]) + float(p[2]);
    });
    for (std::size_t i = 0; i < 5 * h; ++i) {
      // Source bytes wrap at 256, so each expected term is narrowed before summing.
      EXPECT_EQ(dst.as_slice()[i], float(std::uint8_t(3 * i) + std::uint8_t(3 * i + 1) + std::uint8_t(3 * i + 2)));
    }
  }
}

TEST(ParIterRows, ValTwoAndThreadCountIndependence) {
  auto a = image::Image<std::uint8_t, 1>::from_size_val({33, 50}, 3).value();
  auto b = image::Image<std::uint8_t, 1>::from_size_val({33, 50}, 4).value();
  auto add = [](std::uint8_t x, std::uint8_t y, std::uint8_t& o) { o = static_cast<std::uint8_t>(x * y); };
  const auto run = [&] {
    auto d = image::Image<std::uint8_t, 1>::from_size_val({33, 50}, 0).value();
    par_iter_rows_val_two(a, b, d, add);
    return d;
  };
  // Groups of 16 rows of 33 values.
  testing::expect_thread_invariant(33 * 50, group_len(kRowsPerItem, 33, 1), run);
  // The last element lies in the final group of 2 rows (50 = 3 * 16 + 2) and holds 3 * 4.
  EXPECT_EQ(run().as_slice()[33 * 50 - 1], 12);
}

}  // namespace
}  // namespace mivra::imgproc
