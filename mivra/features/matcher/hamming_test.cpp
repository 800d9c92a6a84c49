/*
 * Checks the matcher against a second implementation built from the plain double-loop scans, then
 * against hand-made cases whose distances can be counted by eye. The random part feeds the same
 * descriptors to both sides and requires equal pair lists, then repeats the match through the
 * thread-invariance helper. The remaining tests pin down the cap, the ratio test, empty inputs and
 * ties.
 */
#include "mivra/features/matcher/hamming.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::features::matcher {
namespace {

// Random descriptors drawn from a few prototypes with a few flipped bits, so
// that equal distances (ties) are common.
std::vector<std::uint8_t> descriptors(std::size_t n, std::size_t bytes, unsigned seed) {
  // The fixed seed makes each run see the same bytes. The three flips may hit the same bit, so a
  // descriptor differs from its prototype in one or three bits.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> protos(4 * bytes);
  for (auto& b : protos) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> out(n * bytes);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(protos.begin() + (rng() % 4) * bytes, bytes, out.begin() + i * bytes);
    for (int f = 0; f < 3; ++f) {
      const std::size_t bit = rng() % (bytes * 8);
      out[i * bytes + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

// The filters applied to the reference scans.
std::vector<Match> reference(const std::vector<std::uint8_t>& q, const std::vector<std::uint8_t>& t,
                             std::size_t bytes, const MatchOptions& o) {
  std::vector<ForwardRecord> fwd;
  std::vector<std::size_t> back;
  internal::scan_reference(q.data(), q.size() / bytes, t.data(), t.size() / bytes, bytes, fwd, back);
  std::vector<Match> out;
  for (std::size_t i = 0; i < fwd.size(); ++i) {
    // The cap is inclusive: a best distance equal to max_distance stays.
    if (o.max_distance && fwd[i].best > *o.max_distance) continue;
    // The lookup needs at least one train descriptor, since best_index is 0 even when nothing was
    // scanned.
    if (o.cross_check && back[fwd[i].best_index] != i) continue;
    // A NaN ratio fails this comparison and so leaves the test switched off, just as 1.0 does.
    if (o.max_ratio && *o.max_ratio < 1.0f) {
      // Two exact duplicates would give 0 / 0, a NaN that fails every comparison. The tiny divisor
      // turns that into ratio 0, which passes for a positive limit.
      const float second = fwd[i].second == 0 ? 1.1920929e-7f : static_cast<float>(fwd[i].second);
      if (!(static_cast<float>(fwd[i].best) / second < *o.max_ratio)) continue;
    }
    out.emplace_back(i, fwd[i].best_index);
  }
  return out;
}

TEST(Hamming, EqualsTheReferenceAtAnyThreadCount) {
  const MatchOptions options[] = {
      {}, {std::nullopt, true, std::nullopt}, {5u, false, 0.8f}, {std::nullopt, true, 0.9f}, {0u, true, std::nullopt}};
  // 13 bytes is not a multiple of 8, so a scan working in wider words has a tail to handle.
  for (std::size_t bytes : {32u, 13u}) {
    const auto q = descriptors(700, bytes, 1), t = descriptors(300, bytes, 2);
    for (const auto& o : options) {
      const auto match = [&] { return match_descriptors(q.data(), 700, t.data(), 300, bytes, o); };
      EXPECT_EQ(match(), reference(q, t, bytes, o));
      // Queries in chunks of at least 32.
      testing::expect_thread_invariant(700, 32, match);
    }
  }
}

TEST(Hamming, EdgeCases) {
  std::vector<std::uint8_t> q(32, 0), t2(64, 0);
  t2[0] = 1, t2[32] = 2;  // both at distance 1 from q
  const auto run = [&](const std::vector<std::uint8_t>& t, MatchOptions o) {
    return match_descriptors(q.data(), 1, t.data(), t.size() / 32, 32, o);
  };
  EXPECT_TRUE(match_descriptors(q.data(), 0, t2.data(), 2, 32, {}).empty());
  EXPECT_TRUE(match_descriptors(q.data(), 1, t2.data(), 0, 32, {std::nullopt, true, 0.5f}).empty());
  // Equal nonzero best distances: ratio 1, dropped whenever the test is active.
  EXPECT_EQ(run(t2, {}), (std::vector<Match>{{0, 0}}));
  EXPECT_TRUE(run(t2, {std::nullopt, false, 0.99f}).empty());
  // The ratio here is 1 / 1, and 1 < 1 is false, so the pair survives only because a limit of 1
  // disables the test.
  EXPECT_EQ(run(t2, {std::nullopt, false, 1.0f}), (std::vector<Match>{{0, 0}}));
  EXPECT_EQ(run(t2, {std::nullopt, false, std::nanf("")}), (std::vector<Match>{{0, 0}}));
  // Two exact duplicates: ratio 0, kept unless max_ratio is 0.
  std::vector<std::uint8_t> dup(64, 0);
  EXPECT_EQ(run(dup, {std::nullopt, false, 0.01f}), (std::vector<Match>{{0, 0}}));
  // The ratio 0 is not strictly below 0.
  EXPECT_TRUE(run(dup, {std::nullopt, false, 0.0f}).empty());
  // One train descriptor: the second best stays at 2^32 - 1.
  std::vector<std::uint8_t> far(32, 0xFF);
  // The distance is 256, and 256 / (2^32 - 1) is about 6e-8, just under the limit of 1e-7.
  EXPECT_EQ(run(far, {std::nullopt, false, 1e-7f}), (std::vector<Match>{{0, 0}}));
  EXPECT_TRUE(run(far, {255u, false, std::nullopt}).empty());
  EXPECT_EQ(run(far, {256u, false, std::nullopt}), (std::vector<Match>{{0, 0}}));
}

TEST(Hamming, CrossCheckKeepsTheLowerQueryOnTies) {
  std::vector<std::uint8_t> q(64, 0), t(32, 0);
  // Both queries are one bit away from the train descriptor. Its nearest query is therefore index
  // 0, and query 1 fails the mutual check although its own best match is that descriptor.
  q[0] = 1, q[32] = 2;
  EXPECT_EQ(match_descriptors(q.data(), 2, t.data(), 1, 32, {std::nullopt, true, std::nullopt}),
            (std::vector<Match>{{0, 0}}));
}

}  // namespace
}  // namespace mivra::features::matcher
