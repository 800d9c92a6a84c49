/*
 * Exercises the test helpers on inputs with known outcomes. Each test builds its own data and
 * calls a helper directly. Where a helper should report a mismatch, EXPECT_NONFATAL_FAILURE
 * captures that failure and matches part of its message, so rewording a message breaks these
 * tests.
 */
#include "mivra/testing/testing.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace mivra::testing {
namespace {

TEST(SimdTargets, EachTargetIsReallyDispatched) {
  const auto targets = simd_targets();
  ASSERT_FALSE(targets.empty());
  std::set<std::string> seen;
  for_each_simd_target([&](const char* name) {
    seen.insert(name);
    EXPECT_EQ(simd_target_name(dispatched_simd_target()), name);
  });
  EXPECT_EQ(seen.size(), targets.size());
  // Afterwards dispatch picks the best target again.
  EXPECT_EQ(dispatched_simd_target(), targets.front());
}

TEST(SameBytes, ReportsTheFirstDifferingPixel) {
  auto a = random_image<std::uint8_t, 3>(5, 4, 1);
  auto b = random_image<std::uint8_t, 3>(5, 4, 1);
  EXPECT_TRUE(expect_same_bytes(a, b));
  // With width 5 and 3 channels, x 3, y 2, channel 1 is element 3 * 13 + 1 = 40. The next change
  // is element 45, so 40 must be the one reported.
  b.as_slice_mut()[3 * (2 * 5 + 3) + 1] ^= 1;
  b.as_slice_mut()[3 * (3 * 5 + 0)] ^= 1;
  EXPECT_NONFATAL_FAILURE(expect_same_bytes(a, b), "pixel (x 3, y 2) channel 1");
  EXPECT_NONFATAL_FAILURE(expect_same_bytes(a, b), "2 of 60 elements differ");
  const std::vector<float> f = {1.0f, 2.0f, 3.0f}, g = {1.0f, 2.5f, 3.0f};
  EXPECT_NONFATAL_FAILURE(expect_same_bytes(f, g), "element 1 (pixel 1 channel 0): got 2, want 2.5");
  EXPECT_NONFATAL_FAILURE(expect_same_bytes(f, std::vector<float>(2)), "sizes differ");
}

TEST(RandomImage, SeededAndInRange) {
  EXPECT_TRUE(expect_same_bytes(random_image<std::uint16_t, 2>(7, 3, 5), random_image<std::uint16_t, 2>(7, 3, 5)));
  const auto image = random_image<float, 1>(64, 64, 2);
  for (float v : image.as_slice()) ASSERT_TRUE(v >= 0.0f && v < 1.0f) << v;
}

TEST(ThreadInvariant, ComparesOneThreadWithTheDefault) {
  std::vector<std::size_t> seen;
  expect_thread_invariant(2, 1, [&] {
    seen.push_back(core::max_threads());
    return std::vector<int>{1, 2, 3};
  });
  // A skip inside the helper leaves just the helper, so the test must return before it inspects
  // seen.
  if (IsSkipped()) return;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GT(seen[0], 1u);
  EXPECT_EQ(seen[1], 1u);
  // The two runs return {1} and {2}, which forces a mismatch at element 0.
  std::size_t calls = 0;
  EXPECT_NONFATAL_FAILURE(expect_thread_invariant(2, 1, [&] { return std::vector<int>{static_cast<int>(++calls)}; }),
                          "element 0");
}

}  // namespace
}  // namespace mivra::testing
