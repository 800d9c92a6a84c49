/*
 * Checks depth sampling with hand-computed cases and against sample_depth_scalar, which serves as
 * the reference. Small literal planes fix the rounding, the rank and the nearest-neighbour
 * mapping; random planes then compare the reference with the vector targets and thread counts. The
 * planes are views, so the owning structs keep the vectors alive during each call. The last test
 * covers the argument checks, including sizes whose product overflows.
 */
#include "mivra/imgproc/depth/sample_depth.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc {
namespace {

constexpr auto kMedian = DepthStatistic::Median;
constexpr auto kMean = DepthStatistic::Mean;

struct Owned {
  std::vector<std::uint16_t> depth;
  std::size_t h, w;
  // The span points into this object's vector, so the plane is valid only while the object lives
  // and the vector is not reallocated.
  Plane<std::uint16_t> plane() const { return {depth, h, w}; }
};
struct OwnedMask {
  std::vector<std::uint8_t> bytes;
  std::size_t h, w;
  Plane<std::uint8_t> plane() const { return {bytes, h, w}; }
};

// Runs a single mask through sample_depth and compares the value with the scalar definition, so
// each caller's expectation is tested against both; the valid flag is left to the caller.
DepthSample one(const Owned& d, const OwnedMask& m, DepthStatistic s) {
  const Plane<std::uint8_t> masks[] = {m.plane()};
  DepthSample out[1];
  EXPECT_TRUE(sample_depth(d.plane(), masks, s, out).has_value());
  EXPECT_EQ(out[0].value, sample_depth_scalar(d.plane(), m.plane(), s).value);
  return out[0];
}

TEST(SampleDepth, UpperMedianAndTruncatedMean) {
  struct Case {
    std::vector<std::uint16_t> depth;
    std::vector<std::uint8_t> mask;
    DepthSample median, mean;
  };
  // The median has rank n/2: samples {1, 2} have rank 1 and give 2, while their mean 3 / 2
  // truncates to 1. Mask byte 5 selects just as 1 does. In the last case 131071 / 3 truncates to
  // 43690.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 9}, {1, 1, 1, 1, 0}, {3, true}, {2, true}},  // 10 / 4 truncated
      {{2, 1, 7}, {1, 5, 0}, {2, true}, {1, true}},
      {{5, 6, 7}, {0, 0, 0}, {0, false}, {0, false}},   // no set pixel
      {{0, 0, 7}, {1, 1, 0}, {0, false}, {0, false}},   // set pixels only on depth 0
      {{65535, 65535, 1}, {1, 1, 1}, {65535, true}, {43690, true}},
  };
  for (const auto& c : cases) {
    const Owned d{c.depth, 1, c.depth.size()};
    const OwnedMask m{c.mask, 1, c.mask.size()};
    for (auto [stat, want] : {std::pair{kMedian, c.median}, std::pair{kMean, c.mean}}) {
      const DepthSample got = one(d, m, stat);
      EXPECT_EQ(got.value, want.value);
      EXPECT_EQ(got.valid, want.valid);
    }
  }
}

TEST(SampleDepth, NearestNeighbourMapping) {
  // 4x4 depth 1..16: a 2x2 mask with its top-left byte reads y < 2, x < 2.
  Owned d{{}, 4, 4};
  for (std::uint16_t v = 1; v <= 16; ++v) d.depth.push_back(v);
  const OwnedMask quarter{{1, 0, 0, 0}, 2, 2};
  // The samples are 1, 2, 5 and 6: the mean 14 / 4 truncates to 3, and rank 2 is 5.
  EXPECT_EQ(one(d, quarter, kMean).value, (1 + 2 + 5 + 6) / 4u);
  EXPECT_EQ(one(d, quarter, kMedian).value, 5u);
  // An 8x8 mask over 4x4 reads mask rows and columns 0, 2, 4, 6.
  OwnedMask big{std::vector<std::uint8_t>(64, 0), 8, 8};
  // Depth row 1 reads mask row 1 * 8 / 4 = 2 and depth column 2 reads mask column 4.
  big.bytes[2 * 8 + 4] = 1;  // depth (1, 2) = 7
  big.bytes[1 * 8 + 1] = 1;  // odd row and column: never read
  EXPECT_EQ(one(d, big, kMean).value, 7u);
  // A 1x1 mask samples every non-zero depth pixel.
  Owned wide{std::vector<std::uint16_t>(480 * 640, 0), 480, 640};
  std::uint64_t sum = 0, count = 0;
  for (std::size_t i = 0; i < wide.depth.size(); i += 7) {
    wide.depth[i] = static_cast<std::uint16_t>(i % 5000);
    sum += wide.depth[i];
    // Some written values are 0 themselves, such as i = 35000, and a zero depth is not a sample,
    // so it must not be counted.
    count += wide.depth[i] != 0;
  }
  EXPECT_EQ(one(wide, {{1}, 1, 1}, kMean).value, sum / count);
  // No depth rows: nothing to sample.
  const Owned empty{{}, 0, 5};
  EXPECT_FALSE(one(empty, quarter, kMedian).valid);
}

TEST(SampleDepth, SumsBeyondThirtyTwoBits) {
  const std::size_t side = 1100;  // 65535 * side^2 needs more than 32 bits
  // Equal sizes make this one run of 1210000 depths. Even at 32 lanes that is 37812 blocks, past
  // the 16384 after which the kernel flushes its 32-bit partial sums; without flushing, a lane
  // could reach 37812 * 131070, above 2^32.
  const Owned d{std::vector<std::uint16_t>(side * side, 65535), side, side};
  const OwnedMask m{std::vector<std::uint8_t>(side * side, 1), side, side};
  testing::for_each_simd_target([&] { EXPECT_EQ(one(d, m, kMean).value, 65535u); });
}

// Random masks of every density and resolution against the definition, on
// every vector target and at one thread and at the default.
TEST(SampleDepth, MatchesTheDefinition) {
  std::mt19937 rng(3);
  // Most of these sizes are no multiple of a vector's lanes, so the scalar tail loops run as well
  // as the blocks.
  const std::vector<std::pair<std::size_t, std::size_t>> depth_sizes = {{1, 1}, {3, 7}, {9, 15}, {9, 17}, {31, 33},
                                                                         {48, 64}, {1, 200}};
  for (auto [h, w] : depth_sizes) {
    Owned d{std::vector<std::uint16_t>(h * w), h, w};
    // At least a quarter of the depths are 0, so a set mask byte alone does not decide the
    // selection.
    for (auto& v : d.depth) v = static_cast<std::uint16_t>(rng() % 4 == 0 ? 0 : rng() % 65536);
    std::vector<OwnedMask> owned;
    // Masks of the depth's own size take the direct loops, other sizes the resampling path. The +
    // 1 terms keep the small masks from having no rows or columns, which sample_depth refuses.
    for (auto [mh, mw] : std::vector<std::pair<std::size_t, std::size_t>>{{h, w}, {h, w}, {h, w}, {1, 1}, {2, 3},
                                                                          {h * 2 + 1, w + 3}, {h / 2 + 1, w / 3 + 1}}) {
      for (int density : {0, 3, 50, 100}) {
        OwnedMask m{std::vector<std::uint8_t>(mh * mw), mh, mw};
        // The density is a percentage: 0 sets no byte, 100 sets all. Set bytes range over 1..255,
        // so testing a single bit would fail.
        for (auto& b : m.bytes) b = static_cast<std::uint8_t>(static_cast<int>(rng() % 100) < density ? 1 + rng() % 255 : 0);
        owned.push_back(std::move(m));
      }
    }
    std::vector<Plane<std::uint8_t>> masks;
    for (const auto& m : owned) masks.push_back(m.plane());
    for (auto stat : {kMedian, kMean}) {
      std::vector<DepthSample> want;
      for (const auto& m : masks) want.push_back(sample_depth_scalar(d.plane(), m, stat));
      const auto sampled = [&] {
        std::vector<DepthSample> got(masks.size());
        EXPECT_TRUE(sample_depth(d.plane(), masks, stat, got).has_value());
        return got;
      };
      const auto check = [&] {
        const auto got = sampled();
        for (std::size_t i = 0; i < masks.size(); ++i) {
          // A failed ASSERT leaves only this lambda, so the remaining targets are still checked.
          ASSERT_EQ(got[i].value, want[i].value) << h << "x" << w << " mask " << i;
          ASSERT_EQ(got[i].valid, want[i].valid);
        }
        // One mask per item.
        testing::expect_thread_invariant(masks.size(), 1, [&] {
          // DepthSample defines no ==, whereas pairs compare directly, valid flag included.
          std::vector<std::pair<std::uint32_t, bool>> flat;
          for (const DepthSample& s : sampled()) flat.emplace_back(s.value, s.valid);
          return flat;
        });
      };
      testing::for_each_simd_target(check);
    }
  }
}

TEST(SampleDepth, RefusesInconsistentPlanes) {
  const Owned d{std::vector<std::uint16_t>(12, 1), 3, 4};
  const std::vector<std::uint8_t> bytes(12, 1);
  std::vector<DepthSample> out(1);
  const auto run = [&](Plane<std::uint16_t> depth, Plane<std::uint8_t> mask, std::size_t outs) {
    const Plane<std::uint8_t> masks[] = {mask};
    std::vector<DepthSample> o(outs);
    return sample_depth(depth, masks, kMedian, o).has_value();
  };
  EXPECT_TRUE(run(d.plane(), {bytes, 3, 4}, 1));
  EXPECT_FALSE(run(d.plane(), {bytes, 3, 4}, 2));
  EXPECT_FALSE(run({d.depth, 4, 4}, {bytes, 3, 4}, 1));
  EXPECT_FALSE(run(d.plane(), {bytes, 0, 4}, 1));
  EXPECT_FALSE(run(d.plane(), {bytes, 4, 0}, 1));
  EXPECT_FALSE(run(d.plane(), {bytes, 5, 4}, 1));
  // 2^40 * 2^40 would wrap to 0 and match the empty data, so the overflow itself has to be
  // refused.
  EXPECT_FALSE(run({{}, std::size_t{1} << 40, std::size_t{1} << 40}, {bytes, 3, 4}, 1));
  // The product 0 matches the empty data, and sampling must return before sizing a column table of
  // 2^60 entries.
  EXPECT_TRUE(run({{}, 0, std::size_t{1} << 60}, {bytes, 3, 4}, 1));
}

}  // namespace
}  // namespace mivra::imgproc
