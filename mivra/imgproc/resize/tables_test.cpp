/*
 * Checks the table builders in two ways: against exact integers for small axes, and against
 * properties that must hold across many sizes. The exact vectors pin rounding, tap order and
 * starts together, so a change to any of these shows up even when the rows still sum to 16384. The
 * kernel tables are built directly through precompute_contribs, without the cache.
 */
#include "mivra/imgproc/resize/tables.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace mivra::imgproc::resize {
namespace {

using V = std::vector<std::int32_t>;

TEST(BilinearAxisLut, ExampleAndEdges) {
  const auto t = bilinear_axis_lut(4, 8);
  // Positions run from -0.25 to 3.25 in steps of 0.5, so inner fractions alternate between 0.25
  // (4096) and 0.75 (12288).
  EXPECT_EQ(t.index, (V{0, 0, 0, 1, 1, 2, 2, 2}));
  EXPECT_EQ(t.weight_next, (V{0, 4096, 12288, 4096, 12288, 4096, 12288, 16384}));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(t.weight_here[i], 16384 - t.weight_next[i]);

  // Equal lengths reproduce the source: only the last sample leans on its right neighbour.
  const auto id = bilinear_axis_lut(7, 7);
  EXPECT_EQ(id.index, (V{0, 1, 2, 3, 4, 5, 5}));
  EXPECT_EQ(id.weight_next, (V{0, 0, 0, 0, 0, 0, 16384}));

  // A source of one sample never yields index -1.
  const auto one = bilinear_axis_lut(1, 5);
  EXPECT_EQ(one.index, V(5, 0));
  EXPECT_EQ(one.weight_next, V(5, 0));
}

struct ContribCase {
  std::size_t src, dst;
  bool lanczos, antialias;
  std::size_t taps;
  V starts;
  std::vector<V> weights;  // one row per destination sample
};

TEST(PrecomputeContribs, ExactVectors) {
  // With the kernel widened by 2, the taps lie 3.5, 2.5, 1.5 and 0.5 from the centre, evaluated at
  // half that. The nearest gives 0.8672 / 2 * 16384 = 7104.
  const V aa = {-192, -576, 1856, 7104, 7104, 1856, -576, -192};
  // Doubling puts centres alternately 0.25 below and above a source sample, so the two rows mirror
  // each other. Antialias changes nothing here because the axis grows.
  const V up_a = {121, -1114, 4440, 14628, -2184, 493};
  const V up_b = {493, -2184, 14628, 4440, -1114, 121};
  const std::vector<ContribCase> cases = {
      {4, 2, false, true, 8, {-3, -1}, {aa, aa}},
      {4, 2, false, false, 4, {-1, 1}, {{-1024, 9216, 9216, -1024}, {-1024, 9216, 9216, -1024}}},
      {3, 6, true, true, 6, {-3, -2, -2, -1, -1, 0}, {up_a, up_b, up_a, up_b, up_a, up_b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src << "->" << c.dst << " lanczos=" << c.lanczos << " aa=" << c.antialias);
    const auto r = precompute_contribs(c.src, c.dst, c.lanczos, c.antialias);
    EXPECT_EQ(r.taps, c.taps);
    EXPECT_EQ(r.starts, c.starts);
    for (std::size_t i = 0; i < c.dst; ++i) {
      EXPECT_EQ(V(r.weights.begin() + i * r.taps, r.weights.begin() + (i + 1) * r.taps), c.weights[i]) << i;
    }
  }
}

TEST(PrecomputeContribs, IdentityAtEqualLengths) {
  for (bool lanczos : {false, true}) {
    for (bool aa : {false, true}) {
      const auto r = precompute_contribs(9, 9, lanczos, aa);
      // The start is i - support, so the tap on sample i itself comes at position 2 (cubic) or 3
      // (Lanczos). Both kernels vanish at the other whole distances, up to rounding.
      const std::size_t own = lanczos ? 3 : 2;
      ASSERT_EQ(r.taps, lanczos ? 6u : 4u);
      for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(r.starts[i] + static_cast<std::int32_t>(own), static_cast<std::int32_t>(i));
        for (std::size_t k = 0; k < r.taps; ++k) EXPECT_EQ(r.weights[i * r.taps + k], k == own ? 16384 : 0);
      }
    }
  }
}

TEST(PrecomputeContribs, WeightsSumToOneAndFitSixteenBits) {
  // The extremes matter: 1081 -> 1 with antialiased Lanczos spreads 16384 over 6486 taps, where
  // many small rounding errors add up, and a source of 1 puts most taps outside it.
  for (std::size_t src : {1u, 2u, 3u, 7u, 100u, 1081u}) {
    for (std::size_t dst : {1u, 2u, 5u, 64u, 333u}) {
      for (bool lanczos : {false, true}) {
        for (bool aa : {false, true}) {
          const auto r = precompute_contribs(src, dst, lanczos, aa);
          for (std::size_t i = 0; i < dst; ++i) {
            const auto b = r.weights.begin() + i * r.taps;
            EXPECT_EQ(std::accumulate(b, b + r.taps, 0), 16384);
            // This range is what lets narrow_weights keep each value unchanged.
            for (auto w = b; w != b + r.taps; ++w) EXPECT_TRUE(*w >= -32768 && *w <= 32767);
          }
        }
      }
    }
  }
}

TEST(BuildXsrcLut, ClampsAndKeepsWideColumns) {
  // Start -2 covers columns -2 .. 1 and start 1 covers 1 .. 4; both are clamped to 0 .. 2.
  EXPECT_EQ(build_xsrc_lut({-2, 1}, 2, 4, 3), (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 2, 2, 2}));
  EXPECT_EQ(build_xsrc_lut({-1, 0}, 2, 2, 1), (std::vector<std::uint32_t>{0, 0, 0, 0}));
  // Columns past 65535 keep their value.
  EXPECT_EQ(build_xsrc_lut({69998}, 1, 4, 70000), (std::vector<std::uint32_t>{69998, 69999, 69999, 69999}));
}

}  // namespace
}  // namespace mivra::imgproc::resize
