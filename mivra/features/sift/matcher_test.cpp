/*
 * Checks match_descriptors_impl and the best-two scans beneath it on seeded random descriptors of
 * 128 floats. Small cases pin down empty sets, ties, NaN and the ratio switch; larger ones work
 * out the expected pairs again, by brute force or from two separate best2 scans, and compare whole
 * lists. Such a comparison also fixes the order of the pairs, which ascends by query. Where the
 * last bool argument is run both ways on the same data, both runs must give the same list.
 */
#include "mivra/features/sift/matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::features::sift {
namespace {

// Values are whole numbers from 0 to 255, so a squared distance is at most 128 * 255^2 = 8323200.
// That is below 2^24, so float sums of such terms are exact and ties are real ties.
std::vector<float> descriptors(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, 255);
  std::vector<float> v(n * 128);
  for (float& x : v) x = static_cast<float>(u(rng));
  return v;
}

DescriptorSet set(const std::vector<float>& v) { return {v, v.size() / 128}; }

using Matches = std::vector<std::pair<std::int32_t, std::int32_t>>;

TEST(SiftMatcher, SelfMatchIsIdentity) {
  const auto d = descriptors(37, 1);
  const Matches m = match_descriptors_impl(set(d), set(d), true, 0.8f, false);
  ASSERT_EQ(m.size(), 37u);
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i], std::make_pair(std::int32_t(i), std::int32_t(i)));
}

TEST(SiftMatcher, EmptyAndSingleTrain) {
  const auto d = descriptors(5, 2);
  const std::vector<float> none;
  EXPECT_TRUE(match_descriptors_impl(set(d), set(none), true, 0.8f, false).empty());
  EXPECT_TRUE(match_descriptors_impl(set(none), set(d), false, 0.8f, false).empty());
  // A slice shorter than its count is refused quietly.
  EXPECT_TRUE(match_descriptors_impl({d, 6}, set(d), false, 0.8f, false).empty());
  // With a single train there is no second neighbour to compare against, so even the strict ratio
  // 0.1 has to let all 5 queries through.
  const std::vector<float> one(d.begin(), d.begin() + 128);
  const Matches m = match_descriptors_impl(set(d), set(one), false, 0.1f, false);
  ASSERT_EQ(m.size(), 5u);
  for (const auto& p : m) EXPECT_EQ(p.second, 0);
}

TEST(SiftMatcher, IdenticalTrainsAndTheRatioSwitch) {
  const auto q = descriptors(4, 3);
  std::vector<float> t = descriptors(1, 4);
  t.insert(t.end(), t.begin(), t.end());
  // Two identical trains give d1 == d2, and d1 < 0.64 * d2 then fails for every query.
  EXPECT_TRUE(match_descriptors_impl(set(q), set(t), false, 0.8f, false).empty());
  // The ratio test applies only while the squared ratio is below 1. Here the squares are 1, 2.25
  // and NaN, so it is off, and the tie between the two trains goes to index 0.
  for (float ratio : {1.0f, -1.5f, std::nanf("")}) {
    const Matches m = match_descriptors_impl(set(q), set(t), false, ratio, false);
    ASSERT_EQ(m.size(), 4u);
    for (const auto& p : m) EXPECT_EQ(p.second, 0);
  }
}

TEST(SiftMatcher, NanQueryNeverMatches) {
  auto q = descriptors(3, 5);
  // One NaN component makes each distance of query 1 NaN, which never compares below a running
  // best. Queries 0 and 2 must be unaffected.
  q[128 + 17] = std::nanf("");
  const auto t = descriptors(6, 6);
  const Matches m = match_descriptors_impl(set(q), set(t), false, 1.0f, false);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].first, 0);
  EXPECT_EQ(m[1].first, 2);
}

TEST(SiftMatcher, RatioAndCrossCheckAgainstBruteForce) {
  const auto a = descriptors(60, 7);
  auto b = descriptors(45, 8);
  for (std::size_t i = 0; i < 20; ++i) {
    // Train i becomes query 2i plus 0 to 4 per component, a squared distance of 755 (25 * 30 + 5),
    // which gives the first 20 trains a close partner.
    for (std::size_t k = 0; k < 128; ++k) b[i * 128 + k] = a[(2 * i) * 128 + k] + static_cast<float>(k % 5);
  }
  for (bool cross : {false, true}) {
    Matches want;
    for (std::size_t i = 0; i < 60; ++i) {
      double best = 1e300, second = 1e300;
      int bj = -1;
      for (std::size_t j = 0; j < 45; ++j) {
        double d = 0;
        for (std::size_t k = 0; k < 128; ++k) d += std::pow(a[i * 128 + k] - b[j * 128 + k], 2);
        if (d < best) {
          second = best;
          best = d;
          bj = static_cast<int>(j);
        } else if (d < second) {
          second = d;
        }
      }
      // The distances are squared, so the ratio 0.8 enters as 0.64.
      if (!(best < 0.64 * second)) continue;
      if (cross) {
        // The cross check keeps the pair only if query i is also the nearest query of train bj.
        // The strict < leaves a tie with the lowest query.
        double bb = 1e300;
        int bi = -1;
        for (std::size_t k = 0; k < 60; ++k) {
          double d = 0;
          for (std::size_t c = 0; c < 128; ++c) d += std::pow(a[k * 128 + c] - b[bj * 128 + c], 2);
          if (d < bb) {
            bb = d;
            bi = static_cast<int>(k);
          }
        }
        if (bi != static_cast<int>(i)) continue;
      }
      want.emplace_back(static_cast<std::int32_t>(i), bj);
    }
    EXPECT_EQ(match_descriptors_impl(set(a), set(b), cross, 0.8f, false), want);
    EXPECT_EQ(match_descriptors_impl(set(a), set(b), cross, 0.8f, true), want);
  }
}

TEST(SiftMatcher, VectorScanEqualsScalarScan) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // The train counts lie at or next to a multiple of four, so a scan that works in groups also
  // meets remainders.
  for (std::size_t nt : {1u, 3u, 4u, 5u, 9u, 33u}) {
    std::vector<float> q(7 * 128), t(nt * 128);
    for (float& x : q) x = u(rng);
    for (float& x : t) x = u(rng);
    std::vector<Best2> b(7);
    detail::best2_rows_scalar(q.data(), t.data(), nt, 0, 7, b.data());
    testing::for_each_simd_target([&] {
      std::vector<Best2> a(7);
      detail::best2_rows(q.data(), t.data(), nt, 0, 7, a.data());
      for (std::size_t i = 0; i < 7; ++i) {
        // Distances are compared exactly, so each SIMD target must round its sums just as the
        // scalar scan does.
        EXPECT_EQ(a[i].best, b[i].best) << "nt=" << nt << " query " << i;
        EXPECT_EQ(a[i].d1, b[i].d1) << "nt=" << nt << " query " << i;
        EXPECT_EQ(a[i].d2, b[i].d2) << "nt=" << nt << " query " << i;
      }
    });
  }
}

TEST(SiftMatcher, SameAtOneThread) {
  // 300 queries: the forward scan splits them one item each, the cross check
  // into blocks of 32.
  const auto a = descriptors(300, 10), b = descriptors(280, 11);
  testing::expect_thread_invariant(300, 32, [&] { return match_descriptors_impl(set(a), set(b), true, 0.9f, false); });
}

}  // namespace
}  // namespace mivra::features::sift

namespace mivra::features::sift {
namespace {

TEST(SiftMatcher, CrossCheckTiesGoToTheLowestQueryAcrossBlocks) {
  auto a = descriptors(70, 12);
  const auto b = descriptors(9, 13);
  // Queries 5 and 40 (different blocks of the sweep) both equal train 3.
  for (std::size_t k = 0; k < 128; ++k) a[5 * 128 + k] = a[40 * 128 + k] = b[3 * 128 + k];
  // Ratio 1.0 turns the ratio test off, so the cross check alone decides between queries 5 and 40.
  const Matches fused = match_descriptors_impl(set(a), set(b), true, 1.0f, false);
  EXPECT_EQ(fused, match_descriptors_impl(set(a), set(b), true, 1.0f, true));
  EXPECT_NE(std::find(fused.begin(), fused.end(), std::make_pair(5, 3)), fused.end());
  // Train 3 is the nearest of query 40 as well, so losing that tie leaves it without a match.
  for (const auto& p : fused) EXPECT_NE(p.first, 40);
}

// A query set large enough for the sweep to widen its blocks (over 8192): the result is
// still the one of the two separate scans.
TEST(SiftMatcher, CrossCheckOnManyQueriesEqualsSeparateScans) {
  auto a = descriptors(8300, 14);
  const auto b = descriptors(6, 15);
  for (std::size_t k = 0; k < 128; ++k) a[7 * 128 + k] = a[8200 * 128 + k] = b[2 * 128 + k];
  for (float ratio : {0.8f, 1.0f}) {
    const Matches fused = match_descriptors_impl(set(a), set(b), true, ratio, false);
    Matches want;
    const auto fwd = best2(set(a), set(b), false), back = best2(set(b), set(a), false);
    const float r2 = ratio * ratio;
    for (std::size_t i = 0; i < fwd.size(); ++i) {
      const Best2& f = fwd[i];
      // The sign test must come first, because best then serves as an index into back. For query
      // 8200, fwd gives train 2 but back[2].best is 7, so the pair is dropped.
      if (f.best < 0 || back[static_cast<std::size_t>(f.best)].best != static_cast<std::int32_t>(i)) continue;
      if (r2 < 1.0f && !(f.d1 < r2 * f.d2)) continue;
      want.emplace_back(static_cast<std::int32_t>(i), f.best);
    }
    EXPECT_EQ(fused, want) << ratio;
    EXPECT_NE(std::find(fused.begin(), fused.end(), std::make_pair(7, 2)), fused.end());
  }
}

}  // namespace
}  // namespace mivra::features::sift
