/*
 * Checks the threshold stage from the outside and its row kernels on their own. Random images are
 * compared with a slow model that searches the neighbourhood again for each pixel, and small
 * hand-made images pin down ties, skipping and the limits of the split. Further tests cover the
 * order and text of errors, the agreement of vector and scalar kernels, and independence from the
 * thread count. The generators have fixed seeds, so a failure repeats with the same data.
 */
#include "mivra/apriltag/threshold.hpp"

#include <gtest/gtest.h>

#include <random>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::apriltag {
namespace {

// The result is dereferenced directly, so px has to hold exactly w * h bytes.
GrayImage make(std::size_t w, std::size_t h, std::vector<std::uint8_t> px) {
  return *GrayImage::new_({w, h}, std::move(px));
}

GrayImage run(const GrayImage& src, std::uint8_t min_diff, float split) {
  // The fill value 1 is none of the three output values, so a pixel the stage failed to write
  // would show up in a comparison.
  GrayImage dst = *GrayImage::from_size_val(src.size(), 1);
  TileMinMax store(src.width(), src.height(), 4);
  EXPECT_TRUE(adaptive_threshold_with_split(src, dst, store, min_diff, split).has_value());
  return dst;
}

// Plain model: per pixel, the clamped tile's clipped 3x3 neighbourhood.
std::vector<std::uint8_t> model(const GrayImage& src, std::uint8_t min_diff, float split) {
  const std::size_t w = src.width(), h = src.height(), tx_n = w / 4, ty_n = h / 4;
  const auto px = src.as_slice();
  std::vector<std::uint8_t> out(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Pixels past the last whole tile are clamped to it: at width 10, x = 9 gives 9 / 4 = 2,
      // which becomes tile 1.
      const std::size_t tx = std::min(x / 4, tx_n - 1), ty = std::min(y / 4, ty_n - 1);
      int lo = 255, hi = 0;
      // The search stops at the last whole tile, so leftover pixels get classified but do not
      // influence any minimum or maximum.
      for (std::size_t yy = 0; yy < h / 4 * 4; ++yy) {
        for (std::size_t xx = 0; xx < w / 4 * 4; ++xx) {
          // Signed arithmetic is needed because a tile to the left gives -1, which would wrap
          // around in size_t.
          const long dtx = static_cast<long>(xx / 4) - static_cast<long>(tx);
          const long dty = static_cast<long>(yy / 4) - static_cast<long>(ty);
          if (dtx < -1 || dtx > 1 || dty < -1 || dty > 1) continue;
          lo = std::min<int>(lo, px[yy * w + xx]);
          hi = std::max<int>(hi, px[yy * w + xx]);
        }
      }
      if (hi - lo < min_diff) {
        out[y * w + x] = 127;
      } else {
        // The cast truncates as the stage does: a range of 190 at split 0.33 adds 62, not 63.
        const int t = lo + std::min(static_cast<int>(split * static_cast<float>(hi - lo)), 255);
        out[y * w + x] = px[y * w + x] > t ? 255 : 0;
      }
    }
  }
  return out;
}

TEST(Threshold, AgainstPlainModel) {
  std::mt19937 rng(3);
  // 4x4 is a single tile, 10x10 and 37x23 leave partial tiles on both sides, and 64x9 leaves just
  // one extra row.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{4, 4}, {10, 10}, {37, 23}, {64, 9}}) {
    std::vector<std::uint8_t> px(w * h);
    for (auto& v : px) v = static_cast<std::uint8_t>(rng() % 256);
    const GrayImage src = make(w, h, px);
    for (float split : {0.33f, 0.0f, 1.0f}) {
      for (std::uint8_t d : {0, 5, 200}) {
        const GrayImage out = run(src, d, split);
        const auto got = out.as_slice();
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), model(src, d, split))
            << w << "x" << h << " split " << split << " diff " << int(d);
      }
    }
  }
}

TEST(Threshold, Rules) {
  // Constant image: every pixel Skip; with a minimum difference of 0, black.
  const GrayImage flat = make(8, 8, std::vector<std::uint8_t>(64, 90));
  // The range is 0, which is below 5 but not below 0. In the second run the threshold is 90, and
  // 90 > 90 fails.
  const GrayImage skipped = run(flat, 5, 0.33f), forced = run(flat, 0, 0.33f);
  for (auto v : skipped.as_slice()) EXPECT_EQ(v, 127);
  for (auto v : forced.as_slice()) EXPECT_EQ(v, 0);
  // lo 10, hi 200, split 0.33: t = 72.
  std::vector<std::uint8_t> px(16, 100);
  // The image is one tile, so its own extremes 10 and 200 set the threshold; 72 and 73 sit on
  // either side of the decision.
  px[0] = 10, px[1] = 200, px[2] = 72, px[3] = 73;
  const auto out = run(make(4, 4, px), 5, 0.33f);
  EXPECT_EQ(out.as_slice()[2], 0);
  EXPECT_EQ(out.as_slice()[3], 255);
  // Splits outside [0, 1] act as the nearest bound.
  const GrayImage src = make(4, 4, px);
  const auto s1 = run(src, 5, 1.0f), s15 = run(src, 5, 1.5f), s0 = run(src, 5, 0.0f), sm = run(src, 5, -0.2f);
  EXPECT_TRUE(std::ranges::equal(s1.as_slice(), s15.as_slice()));
  EXPECT_TRUE(std::ranges::equal(s0.as_slice(), sm.as_slice()));
  for (auto v : s1.as_slice()) EXPECT_EQ(v, 0);  // t = hi: nothing inside a tile is white
  EXPECT_EQ(s0.as_slice()[0], 0);                // the minimum itself is black
  // With split 0 the threshold is the minimum 10, so 72 lies above it.
  EXPECT_EQ(s0.as_slice()[2], 255);
}

TEST(Threshold, Errors) {
  const GrayImage src = make(8, 8, std::vector<std::uint8_t>(64, 3));
  // One row short of the source, so the size check fails before any statistics or pixels are
  // computed.
  GrayImage dst = *GrayImage::from_size_val({8, 7}, 1);
  TileMinMax store(8, 8, 4);
  auto e = adaptive_threshold_with_split(src, dst, store, 5, 0.33f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "Invalid image size (8, 8) mismatch (8, 7)");
  for (auto v : dst.as_slice()) EXPECT_EQ(v, 1);  // nothing written

  // A size mismatch is reported before a size below one tile.
  const GrayImage tiny = make(3, 3, std::vector<std::uint8_t>(9, 3));
  GrayImage td = *GrayImage::from_size_val({4, 4}, 1);
  TileMinMax ts(4, 4, 4);
  e = adaptive_threshold_with_split(tiny, td, ts, 5, 0.33f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "Invalid image size (3, 3) mismatch (4, 4)");

  // The height would hold two tiles but the width holds none, which shows that both sides are
  // checked.
  const GrayImage narrow = make(3, 8, std::vector<std::uint8_t>(24, 3));
  GrayImage nd = *GrayImage::from_size_val({3, 8}, 1);
  TileMinMax ns(3, 8, 4);
  e = adaptive_threshold_with_split(narrow, nd, ns, 5, 0.33f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "The minimum image size should be tile_size x tile_size");

  GrayImage d8 = *GrayImage::from_size_val({8, 8}, 1);
  // This store has 16 entries, while an 8x8 image needs 4.
  TileMinMax other(16, 16, 4);
  e = adaptive_threshold_with_split(src, d8, other, 5, 0.33f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "The source image dimensions do not match the TileMinMax dimensions");
}

TEST(Threshold, VectorRowsEqualScalar) {
  std::mt19937 rng(17);
  // Lengths on and next to multiples of 16, 32 and 64 exercise vector loops with empty, short and
  // nearly full remainders.
  for (std::size_t n : {1, 15, 16, 17, 31, 32, 33, 64, 65, 257}) {
    std::vector<std::uint8_t> src(n), thr(n), skip(n), a(n);
    for (std::size_t i = 0; i < n; ++i) {
      src[i] = static_cast<std::uint8_t>(rng());
      // Every third threshold copies its source pixel, since random bytes would seldom be equal.
      thr[i] = static_cast<std::uint8_t>(i % 3 ? rng() : src[i]);  // ties are black
      skip[i] = rng() % 4 == 0 ? 0xFF : 0;
    }
    threshold_row_scalar(src.data(), a.data(), thr.data(), skip.data(), n);
    testing::for_each_simd_target([&] {
      std::vector<std::uint8_t> b(n);
      threshold_row(src.data(), b.data(), thr.data(), skip.data(), n);
      EXPECT_EQ(a, b) << n;
    });
  }
  // The vector kernel takes four tiles per step, so these counts cover no step at all, exact
  // steps, and steps with a remainder such as 33 = 8 * 4 + 1.
  for (std::size_t tiles : {1, 3, 4, 5, 8, 9, 33}) {
    // Three extra bytes per row make the stride differ from the tiles' width, so a kernel that
    // confused the two would read the wrong pixels.
    const std::size_t stride = 4 * tiles + 3;
    std::vector<std::uint8_t> px(4 * stride);
    for (auto& v : px) v = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> mn1(tiles), mx1(tiles);
    tile_min_max4_row_scalar(px.data(), stride, mn1.data(), mx1.data(), tiles);
    testing::for_each_simd_target([&] {
      std::vector<std::uint8_t> mn2(tiles), mx2(tiles);
      tile_min_max4_row(px.data(), stride, mn2.data(), mx2.data(), tiles);
      EXPECT_EQ(mn1, mn2) << tiles;
      EXPECT_EQ(mx1, mx2) << tiles;
    });
  }
}

TEST(Threshold, SameAtAnyThreadCount) {
  std::mt19937 rng(9);
  std::vector<std::uint8_t> px(333 * 211);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng() % 256);
  // 333 = 83 * 4 + 1 and 211 = 52 * 4 + 3, so the partial column and the leftover rows are part of
  // the comparison.
  const GrayImage src = make(333, 211, px);
  // 52 rows of 4-pixel tiles, split in items of at least 4.
  testing::expect_thread_invariant(211 / 4, 4, [&] { return run(src, 5, 0.33f); });
}

}  // namespace
}  // namespace mivra::apriltag
