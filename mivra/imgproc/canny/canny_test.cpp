/*
 * Holds the parallel and vector code of the detector to simpler references. The tiled hysteresis
 * has to reproduce a serial stack flood, and the vector row kernels have to give the scalar
 * kernels' bytes. Most image tests go through run(), which calls canny_with and returns the bytes
 * of dst for comparison. The remaining checks use hand-computed Sobel values and fixed rules for
 * thresholds, mismatched sizes and empty images. Random inputs come from fixed generator seeds, so
 * a failure repeats.
 */
#include "mivra/imgproc/canny/canny.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "mivra/imgproc/canny/canny_rows.hpp"
#include "mivra/imgproc/canny/tiles.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::canny {
namespace {

using image::Image;

// Smooth random content: a coarse grid of random values, bilinearly enlarged,
// plus a little noise, quantised to a few levels to make many equal
// magnitudes (the strict and non-strict comparisons matter there).
Image<std::uint8_t, 1> test_image(std::size_t w, std::size_t h, std::uint32_t seed, int levels) {
  // The standard fixes the output sequence of mt19937, and plain remainders avoid
  // library-dependent distributions, so a seed gives the same draws everywhere.
  std::mt19937 rng(seed);
  // Interpolation reads grid cells ix + 1 and iy + 1, hence the extra two. For w = 517 the last ix
  // is 516 / 16 = 32, and gw = 34 makes index 33 valid.
  const std::size_t gw = w / 16 + 2, gh = h / 16 + 2;
  std::vector<int> grid(gw * gh);
  for (int& v : grid) v = static_cast<int>(rng() % 256);
  std::vector<std::uint8_t> data(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double fx = x / 16.0, fy = y / 16.0;
      const std::size_t ix = static_cast<std::size_t>(fx), iy = static_cast<std::size_t>(fy);
      const double ax = fx - ix, ay = fy - iy;
      const double v = (1 - ay) * ((1 - ax) * grid[iy * gw + ix] + ax * grid[iy * gw + ix + 1]) +
                       ay * ((1 - ax) * grid[(iy + 1) * gw + ix] + ax * grid[(iy + 1) * gw + ix + 1]) +
                       static_cast<int>(rng() % 9) - 4;
      // Rounds down to a multiple of 256 / levels: with 8 levels the step is 32 and 100 becomes
      // 96, with 256 the step is 1. More than 256 levels would make the step 0 and divide by it.
      const int q = static_cast<int>(std::clamp(v, 0.0, 255.0)) / (256 / levels) * (256 / levels);
      data[y * w + x] = static_cast<std::uint8_t>(q);
    }
  }
  return Image<std::uint8_t, 1>::new_({w, h}, std::move(data)).value();
}

// The serial definition: a stack flood from all seeds over the whole map.
void serial_flood(std::vector<std::uint8_t>& map, const std::vector<std::size_t>& seeds, std::size_t w) {
  const std::size_t mw = w + 2;
  std::vector<std::size_t> stack = seeds;
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    // No bounds check is needed as long as the outer ring is kNotEdge: ring cells are read but
    // never pushed, so each popped cell has all eight neighbours inside the map.
    for (const std::size_t n : {i - mw - 1, i - mw, i - mw + 1, i - 1, i + 1, i + mw - 1, i + mw, i + mw + 1}) {
      if (map[n] == kCandidate) {
        // Marking before pushing lets a cell enter the stack only once, which also ends the loop.
        map[n] = kEdge;
        stack.push_back(n);
      }
    }
  }
}

TEST(CannyHysteresis, TiledFloodReachesTheSerialClosure) {
  // 257 x 65 passes one 256 x 64 tile by a single column and row, leaving slivers whose first and
  // last lines coincide; the one-pixel-wide and one-pixel-high maps do the same along one axis.
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{700, 300}, {257, 65}, {1, 200}, {600, 1}}) {
    std::mt19937 rng(static_cast<std::uint32_t>(w * h));
    const std::size_t mw = w + 2;
    std::vector<std::uint8_t> map(mw * (h + 2), kNotEdge);
    std::vector<std::size_t> seeds;
    for (std::size_t y = 1; y <= h; ++y) {
      for (std::size_t x = 1; x <= w; ++x) {
        const auto r = rng() % 1000;
        std::uint8_t& cell = map[y * mw + x];
        // About 55% candidates let 8-connected chains grow long enough to cross tiles, while about
        // 0.2% seeds leave most tiles to be reached from their neighbours.
        cell = r < 550 ? kCandidate : (r < 552 ? kEdge : kNotEdge);
        if (cell == kEdge) seeds.push_back(y * mw + x);
      }
    }
    std::vector<std::uint8_t> want = map;
    serial_flood(want, seeds, w);
    // The flood changes its map in place, so every call starts from a fresh copy.
    const auto flood = [&] {
      std::vector<std::uint8_t> got = map;
      hysteresis_parallel(got, seeds, w, h);
      return got;
    };
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    testing::expect_same_bytes(flood(), want);
    // Every case spans several tiles, which flood in parallel.
    testing::expect_thread_invariant(detail::tiles_across(w) * detail::tiles_down(h), 1, flood);
  }
}

std::vector<std::uint8_t> run(const Image<std::uint8_t, 1>& src, double lo, double hi, bool l2,
                              const detail::RowKernels& kernels = detail::kVectorKernels) {
  // The detector writes only 0 and 255, so a pixel it failed to write would show up as 7.
  auto dst = Image<std::uint8_t, 1>::from_size_val(src.size(), 7).value();
  EXPECT_TRUE(detail::canny_with(src, dst, lo, hi, l2, kernels).has_value());
  return {dst.as_slice().begin(), dst.as_slice().end()};
}

TEST(Canny, VectorKernelsGiveTheScalarBytesOnEveryTarget) {
  // Width 517 leaves a tail after the whole vectors, while widths 1 and 2 take the separate
  // short-row path of the vector Sobel.
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{517, 301}, {1, 40}, {33, 1}, {2, 2}, {16, 17}}) {
    // Eight levels produce many equal magnitudes, where a mix-up of > and >= changes the result.
    for (int levels : {256, 8}) {
      const auto src = test_image(w, h, static_cast<std::uint32_t>(w + h), levels);
      for (bool l2 : {false, true}) {
        const auto scalar = run(src, 20, 60, l2, detail::kScalarKernels);
        testing::for_each_simd_target([&] {
          SCOPED_TRACE(::testing::Message() << w << "x" << h << " levels " << levels << " l2 " << l2);
          testing::expect_same_bytes(run(src, 20, 60, l2), scalar);
        });
      }
    }
  }
}

TEST(Canny, ThreadCountIndependent) {
  // Bands are at least 32 rows: 301 rows make several, with edges crossing
  // band and hysteresis-tile borders.
  const auto src = test_image(517, 301, 818, 8);
  for (bool l2 : {false, true}) {
    testing::expect_thread_invariant(301, 32, [&] { return run(src, 20, 60, l2); });
  }
}

TEST(Canny, ThresholdRulesSizesAndEmptyImages) {
  const auto src = test_image(90, 70, 3, 256);
  EXPECT_EQ(run(src, 150, 50, false), run(src, 50, 150, false));
  // L2 thresholds above 32767 are clamped before squaring: both equal.
  EXPECT_EQ(run(src, 40000, 50000, true), run(src, 32767, 32767, true));
  // NaN and huge thresholds convert by saturation instead of undefined casts.
  run(src, std::nan(""), 1e300, false);
  // The bytes of these two calls are not compared; only the success check inside run() applies.
  run(src, -1e300, std::nan(""), true);

  // Both images hold 6300 pixels, so comparing pixel counts alone would not catch the mismatch.
  auto dst = Image<std::uint8_t, 1>::from_size_val({70, 90}, 0).value();
  const auto err = canny(src, dst, 1, 2, false);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "Invalid image size (90, 70) mismatch (70, 90)");

  const auto empty = Image<std::uint8_t, 1>::from_size_val({0, 4}, 0).value();
  auto empty_dst = Image<std::uint8_t, 1>::from_size_val({0, 4}, 0).value();
  EXPECT_TRUE(canny(empty, empty_dst, 1, 2, false).has_value());

  const auto flat = Image<std::uint8_t, 1>::from_size_val({40, 30}, 99).value();
  // A flat image has magnitude 0 throughout, and suppression rejects m <= low, so even a threshold
  // of 0 yields no edges.
  for (auto v : run(flat, 0, 0, false)) ASSERT_EQ(v, 0);
}

TEST(Canny, SobelWithReplicatedBorders) {
  const auto src = Image<std::uint8_t, 1>::new_({3, 2}, {1, 2, 4, 8, 16, 32}).value();
  std::vector<std::int16_t> dx(6), dy(6);
  sobel3_i16(src, dx, dy);
  // S = a + 2b + c per column with rows replicated: row 0 reads rows 0, 0, 1.
  // Row 0: S = (1+2+8, 2+4+16, 4+8+32) = (11, 22, 44); D = (7, 14, 28).
  EXPECT_EQ(dx[0], 22 - 11);
  EXPECT_EQ(dx[1], 44 - 11);
  EXPECT_EQ(dx[2], 44 - 22);
  // Column 0 stands in for its missing left neighbour: 7 + 2 * 7 + 14.
  EXPECT_EQ(dy[0], 3 * 7 + 14);
  EXPECT_EQ(dy[1], 7 + 2 * 14 + 28);
  EXPECT_EQ(dy[2], 14 + 3 * 28);
  const auto column = Image<std::uint8_t, 1>::new_({1, 3}, {10, 20, 40}).value();
  std::vector<std::int16_t> cx(3), cy(3);
  sobel3_i16(column, cx, cy);
  EXPECT_EQ(cx, (std::vector<std::int16_t>{0, 0, 0}));
  // With one column dy is 4 D, and the replicated rows give D = (20 - 10, 40 - 10, 40 - 20) = (10,
  // 30, 20).
  EXPECT_EQ(cy, (std::vector<std::int16_t>{4 * 10, 4 * 30, 4 * 20}));
}

}  // namespace
}  // namespace mivra::imgproc::canny
