#include "mivra/features/fast/fast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "mivra/core/internal.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::features::fast {
namespace {

using Gray = image::Image<std::uint8_t, 1>;

Gray make_image(std::size_t w, std::size_t h, std::vector<std::uint8_t> data) {
  return *Gray::new_({w, h}, std::move(data));
}

// Blocky noise: 4x4 cells of random values, so corners of every score appear.
Gray noise_image(std::size_t w, std::size_t h, unsigned seed, int cell = 3) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> cells((w / cell + 1) * (h / cell + 1));
  for (auto& v : cells) v = static_cast<std::uint8_t>(rng() & 0xFF);
  std::vector<std::uint8_t> px(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) px[y * w + x] = cells[(y / cell) * (w / cell + 1) + x / cell];
  }
  return make_image(w, h, std::move(px));
}

// A flat image of value `bg` with a set of ring pixels of the centre (r, c)
// raised to `value`.
void paint_ring(std::vector<std::uint8_t>& px, std::size_t w, std::size_t r, std::size_t c,
                std::initializer_list<int> positions, std::uint8_t value) {
  const Ring ring = make_ring(w);
  for (int k : positions) px[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r * w + c) + ring[k])] = value;
}

TEST(Fast, ThresholdByte) {
  struct Case {
    float threshold;
    int t;
  };
  const Case cases[] = {{0.0f, 1},     {-1.0f, 1},  {1.0f, 255},    {7.5f, 255}, {20.0f / 255.0f, 20},
                        {0.5f, 128},   {std::nanf(""), 1}, {std::numeric_limits<float>::infinity(), 255},
                        {-std::numeric_limits<float>::infinity(), 1}, {2.5f / 255.0f, 3}};
  for (const auto& c : cases) EXPECT_EQ(threshold_byte(c.threshold), c.t) << c.threshold;
}

TEST(Fast, BlockRuleVectorEqualsScalarOnEveryTarget) {
  for (std::size_t w : {70u, 300u, 811u, 1000u}) {
    const Gray img = noise_image(w, 40, static_cast<unsigned>(w));
    const Ring ring = make_ring(w);
    for (std::uint8_t t : {std::uint8_t{1}, std::uint8_t{20}, std::uint8_t{90}}) {
      const std::size_t groups = (w - 6) / 16;
      CornerList want;
      for (std::size_t y = 3; y < 37; ++y) {
        internal::block_rule_row_scalar(img.as_ptr(), w, y, 3, groups, ring, t, w >= 800, want);
      }
      ASSERT_FALSE(want.empty());
      testing::for_each_simd_target([&] {
        CornerList got;
        for (std::size_t y = 3; y < 37; ++y) internal::block_rule_row(img.as_ptr(), w, y, 3, groups, ring, t, w >= 800, got);
        EXPECT_EQ(got, want) << "w=" << w << " t=" << int(t);
      });
    }
  }
}

// The columns after the last whole group take the pixel rule; its vector form
// gives the same corners and scores at every tail length.
TEST(Fast, TailVectorEqualsPixelRuleOnEveryTarget) {
  std::size_t found = 0;
  for (std::size_t tail = 1; tail < 16; ++tail) {
    for (std::size_t groups : {1u, 50u}) {
      const std::size_t w = 6 + 16 * groups + tail, x_begin = 3 + 16 * groups, x_end = w - 3;
      const Gray img = noise_image(w, 30, static_cast<unsigned>(w), 2);
      const Ring ring = make_ring(w);
      for (std::uint8_t t : {std::uint8_t{1}, std::uint8_t{20}, std::uint8_t{90}}) {
        CornerList want;
        for (std::size_t y = 3; y < 27; ++y) {
          internal::pixel_rule_row_scalar(img.as_ptr() + y * w, y, x_begin, x_end, ring, t, 9, want);
        }
        found += want.size();
        testing::for_each_simd_target([&] {
          CornerList got;
          for (std::size_t y = 3; y < 27; ++y) internal::pixel_rule9_tail(img.as_ptr(), w, y, x_begin, x_end, ring, t, got);
          EXPECT_EQ(got, want) << "w=" << w << " t=" << int(t);
        });
      }
    }
  }
  EXPECT_GT(found, 1000u);
}

TEST(Fast, BlockAndPixelRulesAgreeBelow800Columns) {
  const Gray img = noise_image(421, 97, 5);
  const CornerList block = fast_detect_rows_u8(img, 9, 3, 0, 97, false, 0.05f, FastRule::kBlock);
  const CornerList pixel = fast_detect_rows_u8(img, 9, 3, 0, 97, false, 0.05f, FastRule::kPixel);
  ASSERT_EQ(block.size(), pixel.size());
  ASSERT_GT(block.size(), 100u);
  for (std::size_t i = 0; i < block.size(); ++i) {
    EXPECT_EQ(block[i].row, pixel[i].row);
    EXPECT_EQ(block[i].col, pixel[i].col);
    const int s9 = static_cast<int>(std::lround(pixel[i].score * 255.0f));
    EXPECT_EQ(pixel[i].score, static_cast<float>(s9) / 255.0f);
    // The block rule's score is either the divided one or one step away.
    if (block[i].col < 3 + 16 * ((421 - 6) / 16)) {
      EXPECT_EQ(block[i].score, static_cast<float>(s9) * 0.003921569f);
    } else {
      EXPECT_EQ(block[i].score, pixel[i].score);
    }
  }
}

TEST(Fast, ParallelEqualsSerialAtAnyThreadCount) {
  const Gray img = noise_image(900, 700, 9);
  for (FastRule rule : {FastRule::kBlock, FastRule::kPixel}) {
    const CornerList serial = fast_detect_rows_u8(img, 9, 3, 0, 700, false, 0.08f, rule);
    const auto parallel = [&] { return fast_detect_rows_u8(img, 9, 3, 0, 700, true, 0.08f, rule); };
    EXPECT_EQ(parallel(), serial);
    // Rows in blocks of 64.
    testing::expect_thread_invariant(700, 64, parallel);
  }
}

// Equal-score corner pairs on a wide image: inside one 16-column group they
// remove each other; across a group boundary or in the leftover columns they
// stay; the pixel rule keeps them all.
TEST(Fast, WideImageSuppressionInsideGroups) {
  struct Case {
    std::size_t width;
    std::size_t col;  // left corner of the pair; the pair is (col, col + 1)
    bool kept_by_block_rule;
  };
  // Groups start at column 3 and span 16 columns.
  const Case cases[] = {
      {800, 3 + 16 * 5 + 4, false},   // inside a group
      {800, 3 + 16 * 5 + 15, true},   // straddles two groups
      {800, 3 + 16 * 5, false},       // first two pixels of a group
      {810, 3 + 16 * 50 + 1, true},   // leftover columns (pixel rule)
      {799, 3 + 16 * 5 + 4, true},    // narrow image: no suppression
  };
  for (const auto& c : cases) {
    const std::size_t h = 20, r = 10;
    std::vector<std::uint8_t> px(c.width * h, 100);
    // Two dark centres next to each other on a bright ring side: every ring
    // pixel at 200 except those that overlap the other centre.
    for (std::size_t col : {c.col, c.col + 1}) {
      paint_ring(px, c.width, r, col, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 200);
    }
    px[r * c.width + c.col] = 100;
    px[r * c.width + c.col + 1] = 100;
    const Gray img = make_image(c.width, h, px);
    const auto at_pair = [&](const CornerList& list) {
      std::size_t n = 0;
      for (const auto& k : list) n += k.row == r && (k.col == c.col || k.col == c.col + 1);
      return n;
    };
    const CornerList block = fast_detect_rows_u8(img, 9, 3, 0, h, false, 0.1f, FastRule::kBlock);
    const CornerList pixel = fast_detect_rows_u8(img, 9, 3, 0, h, false, 0.1f, FastRule::kPixel);
    ASSERT_EQ(at_pair(pixel), 2u) << c.col;
    EXPECT_EQ(at_pair(block), c.kept_by_block_rule ? 2u : 0u) << c.width << " " << c.col;
  }
}

TEST(Fast, ArcLengthRules) {
  const std::size_t w = 30, h = 30, r = 15, c = 15;
  // Ring positions 0..k-1 bright (k consecutive), the rest equal to the centre.
  const auto corners_with_arc = [&](int k, std::size_t arc) {
    std::vector<std::uint8_t> px(w * h, 100);
    std::initializer_list<int> none = {};
    paint_ring(px, w, r, c, none, 0);
    const Ring ring = make_ring(w);
    for (int i = 0; i < k; ++i) px[r * w + c + ring[(i + 5) & 15]] = 150;
    const Gray img = make_image(w, h, px);
    const CornerList all = fast_detect_rows_u8(img, arc, 3, 0, h, false, 0.05f, FastRule::kPixel);
    for (const auto& corner : all) {
      if (corner.row == r && corner.col == c) return corner.score;
    }
    return -1.0f;
  };
  EXPECT_EQ(corners_with_arc(1, 0), 50.0f / 255.0f);
  EXPECT_EQ(corners_with_arc(1, 1), 50.0f / 255.0f);
  EXPECT_EQ(corners_with_arc(11, 12), -1.0f);
  EXPECT_EQ(corners_with_arc(12, 12), 600.0f / 255.0f);
  EXPECT_EQ(corners_with_arc(9, 9), 50.0f / 255.0f);
  EXPECT_EQ(corners_with_arc(8, 9), -1.0f);
  for (std::size_t arc : {16u, 17u, 18u, 19u}) {
    EXPECT_EQ(corners_with_arc(15, arc), -1.0f);
    EXPECT_EQ(corners_with_arc(16, arc), 800.0f / 255.0f);
  }
  EXPECT_EQ(corners_with_arc(16, 20), -1.0f);
}

TEST(Fast, ThresholdEdges) {
  const Gray img = noise_image(64, 64, 3);
  EXPECT_TRUE(fast_detect_rows_u8(img, 9, 3, 0, 64, false, 1.0f, FastRule::kBlock).empty());
  // NaN behaves as 0: threshold byte 1.
  EXPECT_EQ(fast_detect_rows_u8(img, 9, 3, 0, 64, false, std::nanf(""), FastRule::kBlock),
            fast_detect_rows_u8(img, 9, 3, 0, 64, false, 0.0f, FastRule::kBlock));
  // Empty ranges.
  EXPECT_TRUE(fast_detect_rows_u8(img, 9, 32, 0, 64, false, 0.0f, FastRule::kBlock).empty());
  EXPECT_TRUE(fast_detect_rows_u8(img, 9, 3, 40, 30, false, 0.0f, FastRule::kBlock).empty());
  EXPECT_TRUE(fast_detect_rows_u8(make_image(5, 5, std::vector<std::uint8_t>(25, 0)), 9, 3, 0, 5, true, 0.0f,
                                  FastRule::kBlock)
                  .empty());
}

TEST(Fast, EnvironmentSelectsTheRule) {
  ::unsetenv("MIVRA_FAST_NEON");
  EXPECT_EQ(rule_from_environment(), FastRule::kBlock);
  for (const char* v : {"", "1", "00", "0 "}) {
    ::setenv("MIVRA_FAST_NEON", v, 1);
    EXPECT_EQ(rule_from_environment(), FastRule::kBlock) << v;
  }
  ::setenv("MIVRA_FAST_NEON", "0", 1);
  EXPECT_EQ(rule_from_environment(), FastRule::kPixel);
  ::unsetenv("MIVRA_FAST_NEON");
}

TEST(Fast, ScoreIndexIsChecked) {
  const std::vector<std::uint8_t> buf(100, 0);
  EXPECT_THROW(corner_score_9_scalar(buf, 100, make_ring(10)), core::InternalFailure);
}

TEST(Suppress, RadiusAndCap) {
  const CornerList row = {{5, 10, 0.9f}, {5, 11, 0.8f}, {5, 12, 0.7f}, {9, 30, 0.95f}};
  const CornerList thinned = suppress_direct_standalone(row, 10, 40, 20, 2);
  EXPECT_EQ(thinned, (CornerList{{9, 30, 0.95f}, {5, 10, 0.9f}, {5, 12, 0.7f}}));
  EXPECT_EQ(suppress_direct_standalone(row, 10, 40, 20, 1),
            (CornerList{{9, 30, 0.95f}, {5, 10, 0.9f}, {5, 11, 0.8f}, {5, 12, 0.7f}}));
  EXPECT_EQ(suppress_direct_standalone(row, 2, 40, 20, 0), (CornerList{{9, 30, 0.95f}, {5, 10, 0.9f}}));
  EXPECT_TRUE(suppress_direct_standalone(row, 0, 40, 20, 1).empty());
  EXPECT_TRUE(suppress_direct_standalone({}, 5, 40, 20, 3).empty());
  EXPECT_THROW(suppress_direct_standalone({{20, 3, 1.0f}}, 5, 40, 20, 1), core::InternalFailure);
  EXPECT_THROW(suppress_direct_standalone({{3, 40, 1.0f}}, 5, 40, 20, 1), core::InternalFailure);
}

}  // namespace
}  // namespace mivra::features::fast
