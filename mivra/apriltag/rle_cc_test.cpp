/*
 * Checks component labels and boundary samples on painted images whose regions and borders are
 * known. The label helper runs both passes in their required order and keeps the run table, the
 * labels and the clusters together for inspection. Representative ids depend on how the rows were
 * divided among threads, so the tests compare labels with each other, and the thread test renames
 * them before comparing.
 */
#include "mivra/apriltag/rle_cc.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::apriltag {
namespace {

// Row-major canvas. rect does not clip, so the rectangle must lie inside the image.
struct Field {
  std::size_t w, h;
  std::vector<std::uint8_t> px;
  Field(std::size_t w_, std::size_t h_, std::uint8_t v) : w(w_), h(h_), px(w_ * h_, v) {}
  void rect(std::size_t x0, std::size_t y0, std::size_t rw, std::size_t rh, std::uint8_t v) {
    for (std::size_t y = y0; y < y0 + rh; ++y)
      for (std::size_t x = x0; x < x0 + rw; ++x) px[y * w + x] = v;
  }
  GrayImage image() const { return *GrayImage::new_({w, h}, px); }
};

// Keeps the run table beside the labels, because a label is an index into cc.runs and leads to the
// component's size.
struct Labels {
  RleCC cc;
  std::vector<std::uint32_t> reps;
  std::vector<ClusterMap> clusters;
};

Labels label(const GrayImage& img) {
  Labels l;
  EXPECT_TRUE(connected_components(img, l.cc, l.reps).has_value());
  find_gradient_clusters(img, l.reps, l.clusters);
  return l;
}

TEST(Components, MinimumSizeAndConnectivity) {
  Field f(40, 30, 0);
  f.rect(3, 3, 5, 5, 255);    // 25 pixels: kept
  f.rect(20, 3, 4, 6, 255);   // 24 pixels: dropped
  f.rect(3, 15, 5, 5, 255);   // two squares touching only at a corner
  f.rect(8, 20, 5, 5, 255);
  f.rect(30, 20, 5, 5, 127);  // skip pixels
  const auto l = label(f.image());
  const auto rep = [&](std::size_t x, std::size_t y) { return l.reps[y * f.w + x]; };
  EXPECT_NE(rep(5, 5), kNoRep);
  EXPECT_EQ(rep(21, 4), kNoRep);
  EXPECT_NE(rep(3, 15), kNoRep);
  EXPECT_NE(rep(8, 20), kNoRep);
  // The squares meet only at pixels (7, 19) and (8, 20). Each has 25 pixels and survives alone, so
  // different labels show that corners do not connect.
  EXPECT_NE(rep(7, 19), rep(8, 20));
  EXPECT_EQ(rep(31, 21), kNoRep);
  EXPECT_NE(rep(1, 1), kNoRep);  // the black field
  for (std::size_t y = 0; y < f.h; ++y) {
    EXPECT_EQ(rep(0, y), kNoRep);
    EXPECT_EQ(rep(f.w - 1, y), kNoRep);
  }
  // No boundary sample refers to the dropped square.
  for (const auto& map : l.clusters) {
    for (const auto& [key, list] : map) {
      for (const auto& g : list) {
        // The dropped square covers x 20 to 23 and y 3 to 8. Samples on its border would have
        // doubled x from 39 to 47 and doubled y from 5 to 17, all inside this window.
        const bool near_dropped = g.x >= 2 * 19 && g.x <= 2 * 24 && g.y >= 2 * 2 && g.y <= 2 * 9;
        EXPECT_FALSE(near_dropped) << g.x << "," << g.y;
      }
    }
  }
}

TEST(Components, LargeComponentSaturates) {
  Field f(300, 300, 255);
  const auto l = label(f.image());
  const std::uint32_t r = l.reps[150 * 300 + 150];
  ASSERT_NE(r, kNoRep);
  // The scan covers 298 * 300 = 89400 pixels, more than 16 bits can hold. The label is the root's
  // id, so this entry carries the component's total.
  EXPECT_EQ(l.cc.runs[r].size, 65535);
}

TEST(Components, TinyImagesYieldNothing) {
  // Width 2 has no inner column, height 2 leaves 8 * 2 = 16 scanned pixels, fewer than the minimum
  // of 25, and height 0 has no pixels.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{2, 10}, {10, 2}, {10, 0}}) {
    Field f(w, h, 255);
    const auto l = label(f.image());
    EXPECT_EQ(l.reps.size(), w * h);
    for (auto v : l.reps) EXPECT_EQ(v, kNoRep);
    EXPECT_TRUE(l.clusters.empty());
  }
}

TEST(GradientClusters, SamplesPointToWhite) {
  Field f(40, 40, 0);
  f.rect(10, 10, 12, 12, 255);
  const auto l = label(f.image());
  // One pixel known to lie in each region supplies the two ids, whose order is not fixed.
  const std::uint32_t black = l.reps[1 * 40 + 1], white = l.reps[15 * 40 + 15];
  std::size_t total = 0;
  std::set<std::pair<std::uint32_t, std::uint32_t>> points;
  for (const auto& map : l.clusters) {
    for (const auto& [key, list] : map) {
      EXPECT_EQ(key, cluster_key(black, white));
      EXPECT_EQ(key >> 32, std::min(black, white));
      for (const auto& g : list) {
        ++total;
        EXPECT_TRUE(points.insert({g.x, g.y}).second) << "doubled point repeated";
        // Left edge: black pixel at x = 9, white at x = 10.
        if (g.y % 2 == 0 && g.x == 19) {
          EXPECT_EQ(g.gx, 255);
          EXPECT_EQ(g.gy, 0);
        }
        if (g.y % 2 == 0 && g.x == 43) {  // right edge: white at 21, black at 22
          EXPECT_EQ(g.gx, -255);
        }
        EXPECT_EQ(g.slope, 0.0f);
      }
    }
  }
  // The direct neighbours already give 12 samples per side; diagonal pairs must add more.
  EXPECT_GT(total, 4u * 12u);
}

TEST(GradientClusters, HorizontalBoundarySamplesOnce) {
  Field f(30, 20, 0);
  f.rect(0, 10, 30, 10, 255);  // black above white
  const auto l = label(f.image());
  std::multiset<std::pair<std::uint32_t, std::uint32_t>> points;
  for (const auto& map : l.clusters)
    for (const auto& [key, list] : map)
      for (const auto& g : list) points.insert({g.x, g.y});
  // Row 9 black over row 10 white: doubled y = 19. Pixel x contributes
  // (2x, 19) and (2x + 1, 19), and its lower-left check would repeat the
  // previous pixel's (2x - 1, 19). Columns 0 and 29 have no representative.
  for (std::uint32_t x = 2; x <= 2 * 28; ++x) EXPECT_EQ(points.count({x, 19}), 1u) << x;
  // Columns 1 to 28 give 28 samples straight down and 27 at the diagonals between them, 55 in all.
  EXPECT_EQ(points.size(), 2u * 28u - 1u);
}

// Components as a partition (labels renamed by first pixel) and clusters as
// sets of samples per renamed pair: both independent of the thread count.
auto canonical(const Labels& l, std::size_t n) {
  // Maps each representative to the index of its first pixel in scan order, a name that does not
  // depend on run numbering.
  std::map<std::uint32_t, std::size_t> first;
  std::vector<std::size_t> part(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = l.reps[i];
    part[i] = r == kNoRep ? SIZE_MAX : first.try_emplace(r, i).first->second;
  }
  // A multiset keeps repeated samples, so a duplicate that appears at one thread count alone would
  // show up as a difference.
  std::map<std::pair<std::size_t, std::size_t>, std::multiset<std::tuple<std::uint32_t, std::uint32_t, int, int>>> cl;
  for (const auto& map : l.clusters) {
    for (const auto& [key, list] : map) {
      // Splits the key into its two ids; at throws if a cluster names a component that was painted
      // nowhere.
      std::size_t a = first.at(static_cast<std::uint32_t>(key >> 32)), b = first.at(static_cast<std::uint32_t>(key));
      // Sorts the renamed pair, since the order inside the key follows the run ids. Samples of one
      // pair from several stripes are gathered into a single set.
      auto& s = cl[{std::min(a, b), std::max(a, b)}];
      for (const auto& g : list) s.insert({g.x, g.y, g.gx, g.gy});
    }
  }
  return std::pair{part, cl};
}

TEST(Components, SameGroupingAtAnyThreadCount) {
  std::mt19937 rng(5);
  Field f(257, 131, 0);
  for (int i = 0; i < 60; ++i) {
    // The largest rectangle ends at x = 239 + 16 = 255 and y = 114 + 16 = 130, within the 257 x
    // 131 field.
    f.rect(rng() % 240, rng() % 115, 3 + rng() % 14, 3 + rng() % 14, static_cast<std::uint8_t>((rng() % 3) * 127 + (i % 2)));
  }
  // The fill values 0, 1, 127, 128, 254 and 255 are reduced to the three levels 0, 127 and 255.
  for (auto& v : f.px) v = v == 1 ? 0 : (v == 128 ? 127 : (v == 255 || v == 254 ? 255 : v));
  const GrayImage img = f.image();
  const auto grouping = [&] { return canonical(label(img), f.px.size()); };
  const auto many = grouping();
  // 131 rows, cut into one stripe per thread.
  testing::expect_thread_invariant(131, 1, grouping);
  // Three stripes divide 131 rows unevenly. At 200 stripes each would hold at most one row,
  // leaving the vertical joins to the serial step.
  for (std::size_t threads : {3, 200}) {
    const core::ScopedThreadLimit limit(threads);
    EXPECT_EQ(grouping(), many) << threads;
  }
}

}  // namespace
}  // namespace mivra::apriltag
