/*
 * Tests the ORB extractor from its arithmetic up to whole extractions. Budgets, level sizes, the
 * quadtree, the retry merge and the border filter are compared with values worked out by hand. The
 * pyramid is checked by rebuilding its levels outside the detector and running the per-level step
 * on each. The vector paths for orientation and descriptors must equal their scalar definitions
 * exactly on each SIMD target, and a full extraction must not depend on the thread count. Inputs
 * are synthetic images from fixed seeds, so failures repeat.
 */
#include "mivra/features/orb/orb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdlib>
#include <numbers>
#include <random>

#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/features/orb/describe.hpp"
#include "mivra/imgproc/resize/bilinear.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::features::orb {
namespace {

using Gray = image::Image<std::uint8_t, 1>;
using Sizes = std::vector<std::size_t>;

// Smooth random texture: random values on a coarse grid, bilinearly spread.
Gray texture(std::size_t w, std::size_t h, unsigned seed) {
  std::mt19937 rng(seed);
  // The two spare grid cells keep the gx + 1 and gy + 1 lookups in range: for w = 64 the grid has
  // 12 columns, and x = 63 reads columns 10 and 11.
  const std::size_t step = 6, gw = w / step + 2, gh = h / step + 2;
  std::vector<float> grid(gw * gh);
  for (auto& v : grid) v = static_cast<float>(rng() % 256);
  std::vector<std::uint8_t> px(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t gx = x / step, gy = y / step;
      const float fx = static_cast<float>(x % step) / step, fy = static_cast<float>(y % step) / step;
      const float top = grid[gy * gw + gx] * (1 - fx) + grid[gy * gw + gx + 1] * fx;
      const float bottom = grid[(gy + 1) * gw + gx] * (1 - fx) + grid[(gy + 1) * gw + gx + 1] * fx;
      px[y * w + x] = static_cast<std::uint8_t>(top * (1 - fy) + bottom * fy);
    }
  }
  // Dereferencing relies on the image being created, which holds because px has exactly w * h
  // values.
  return *Gray::new_({w, h}, std::move(px));
}

TEST(Orb, BudgetSplit) {
  // The exact first share is 500 * (1 - 1/1.2) / (1 - (1/1.2)^8) = 108.6, rounded to 109. The
  // first seven levels take 469, and the last receives the remaining 31.
  EXPECT_EQ(level_budgets(500, 8, 1.2f), (Sizes{109, 90, 75, 63, 52, 44, 36, 31}));
  // The shares are 285.7, 142.9 and 71.4 before rounding, each half of the one before.
  EXPECT_EQ(level_budgets(500, 3, 2.0f), (Sizes{286, 143, 71}));
  // With a downscale below 1 the ratio is 2, so the largest level gets the largest share.
  EXPECT_EQ(level_budgets(500, 3, 0.5f), (Sizes{71, 143, 286}));
  EXPECT_EQ(level_budgets(500, 1, 1.2f), (Sizes{500}));
  // A ratio of 1 makes the split 0 / 0. The undefined shares count as 0 and the whole budget falls
  // to the last level.
  EXPECT_EQ(level_budgets(500, 4, 1.0f), (Sizes{0, 0, 0, 500}));
  EXPECT_EQ(level_budgets(0, 3, 1.2f), (Sizes{0, 0, 0}));
  EXPECT_EQ(level_budgets(500, 3, INFINITY), (Sizes{500, 0, 0}));
  EXPECT_EQ(level_budgets(500, 3, std::nanf("")), (Sizes{0, 0, 500}));
  // The ratio is -0.5, giving a first share of 500 * 1.5 / 0.75 = 1000. That is more than the
  // total, and the remainder stops at 0 instead of wrapping.
  EXPECT_EQ(level_budgets(500, 2, -2.0f), (Sizes{1000, 0}));
}

TEST(Orb, LevelSizes) {
  using S = std::vector<std::array<std::size_t, 2>>;
  // Four scales list three sizes, as level 0 is left out. Each is computed from the original size,
  // not from the previous level: 720 / 1.728 = 416.7 gives 417.
  EXPECT_EQ(level_sizes(1280, 720, 4, 1.2f), (S{{1067, 600}, {889, 500}, {741, 417}}));
  // The first computed size equals level 0, which ends the list before anything is added.
  EXPECT_EQ(level_sizes(100, 100, 3, 1.0f), S{});
  // The third size would be 4 / 8 = 0.5, which rounds to the even 0 and stops the list well short
  // of ten scales.
  EXPECT_EQ(level_sizes(4, 4, 10, 2.0f), (S{{2, 2}, {1, 1}}));
  EXPECT_EQ(level_sizes(10, 10, 3, 0.5f), (S{{20, 20}, {40, 40}}));
  EXPECT_EQ(level_sizes(10, 10, 2, 0.9f), (S{{11, 11}}));
}

TEST(Orb, OnlyZeroLevelsCannotBeUsed) {
  OrbDetector d;
  // A successful result carries no value; true only means that no error is present.
  EXPECT_TRUE(d.validate());
  d.n_scales = 0;
  ASSERT_FALSE(d.validate());
  EXPECT_EQ(d.validate().error(), OrbConfigError::no_scales());
  EXPECT_EQ(d.validate().error().message(), "n_scales must be at least 1");
  // Extraction treats zero scales as a broken precondition and throws, instead of returning an
  // ImageError like its other failures.
  EXPECT_THROW((void)d.detect_and_extract_u8(texture(64, 64, 1)), core::InternalFailure);
  d.n_scales = 8;
  // Odd downscales pass validation on purpose: they have defined results, which the tests below
  // exercise.
  for (float any : {0.5f, 0.99f, -0.0f, -1.2f, std::nanf(""), INFINITY}) {
    d.downscale = any;
    EXPECT_TRUE(d.validate()) << any;
  }
}

TEST(Orb, GrowingLevelsStopAtTheFirstSizeNoImageCanHave) {
  using S = std::vector<std::array<std::size_t, 2>>;
  // 40 x 30 doubled 27 times holds 2^54 * 1200 > 2^63 - 1 bytes.
  const auto grown = level_sizes(40, 30, 100, 0.5f);
  // The 26th doubling holds 1200 * 2^52 bytes and still fits under 2^63; the 27th does not. Its
  // byte count even exceeds 2^64 and would wrap to 176 * 2^54, a value that looks acceptable, so a
  // plain 64-bit product cannot detect it.
  ASSERT_EQ(grown.size(), 27u);
  EXPECT_EQ(grown.back(), (std::array<std::size_t, 2>{std::size_t{40} << 27, std::size_t{30} << 27}));
  EXPECT_EQ(oversized_level(grown), grown.back());
  // Without the last entry every remaining size fits, so nothing is reported.
  EXPECT_EQ(oversized_level(std::span(grown).first(26)), std::nullopt);
  // downscale 0 makes every level infinitely large (saturated); -0 makes it
  // negative, NaN undefined, infinity zero: no level after level 0.
  EXPECT_EQ(level_sizes(40, 30, 5, 0.0f), (S{{SIZE_MAX, SIZE_MAX}}));
  for (float none : {-0.0f, -1.2f, std::nanf(""), INFINITY}) EXPECT_EQ(level_sizes(40, 30, 5, none), S{}) << none;

  OrbDetector d;
  d.downscale = 0.0f;
  const auto r = d.detect_and_extract_u8(texture(40, 30, 2));
  ASSERT_FALSE(r.has_value());
  // The shape is listed as height, width, channels.
  EXPECT_EQ(r.error().message(), core::format("The shape {:?} overflows usize",
                                              std::vector<std::size_t>{SIZE_MAX, SIZE_MAX, 1}));
}

// Random gray blocks of 4 x 4 pixels: sharp corners that survive upsampling.
Gray blocks(std::size_t w, std::size_t h, unsigned seed) {
  std::mt19937 rng(seed);
  // Rounded up so that a partial block at the right edge has its own value; the row count of
  // blocks is rounded up the same way.
  const std::size_t bw = (w + 3) / 4;
  std::vector<std::uint8_t> values(bw * ((h + 3) / 4));
  for (auto& v : values) v = static_cast<std::uint8_t>(rng() % 256);
  std::vector<std::uint8_t> px(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) px[y * w + x] = values[(y / 4) * bw + x / 4];
  }
  return *Gray::new_({w, h}, std::move(px));
}

// Rebuilds one pyramid step outside the detector, so the test can hand the per-level function the
// image it should have seen.
Gray resized(const Gray& src, std::size_t w, std::size_t h) {
  Gray dst = *Gray::from_size_val({w, h}, 0);
  imgproc::resize::resize_bilinear_u8_nch<1>(src.as_ptr(), src.width(), src.height(), dst.as_mut_ptr(), w, h);
  return dst;
}

TEST(Orb, DownscaleBelowOneBuildsLargerLevels) {
  // downscale 0.5 over 3 levels: levels of twice and four times the input
  // size with budgets 71, 143 and 286, each level resampled from the last.
  const Gray img = blocks(96, 80, 5);
  const Gray twice = resized(img, 192, 160);
  // Resampled from the doubled image, not from the input: two successive bilinear steps give other
  // pixels than a single fourfold step.
  const Gray four_times = resized(twice, 384, 320);
  OrbDetector d;
  d.n_scales = 3;
  d.downscale = 0.5f;
  const auto r = d.detect_and_extract_u8(img);
  ASSERT_TRUE(r.has_value());
  // The first list is what the split yields for 500 keypoints, 3 levels and downscale 0.5. The
  // second exchanges the outer two entries and leaves 143 in the middle.
  const std::vector<std::size_t> budget{71, 143, 286}, swapped{286, 143, 71};
  // Start of the current level's keypoints in the concatenated result; it advances by the size of
  // each level.
  std::size_t at = 0;
  for (const auto& [level, image] : {std::pair{0, &img}, {1, &twice}, {2, &four_times}}) {
    const auto want = d.process_octave_u8(level, *image, budget, false);
    ASSERT_TRUE(want.has_value());
    // Guards against an empty comparison: with few keypoints the equalities below would prove
    // little.
    ASSERT_GT(want->size(), 60u) << level;
    ASSERT_LE(at + want->size(), r->size());
    const auto slice = [&](const auto& v) { return std::vector(v.begin() + at, v.begin() + at + want->size()); };
    EXPECT_EQ(slice(r->keypoints_xy), want->keypoints_xy) << level;
    EXPECT_EQ(slice(r->descriptors), want->descriptors) << level;
    EXPECT_EQ(slice(r->octaves), want->octaves) << level;
    at += want->size();
    // The budget matters on every level but the middle one.
    if (level != 1) {
      // A different count under the other budget shows that the limit really takes effect here, so
      // the match above also confirms which budget the detector used.
      EXPECT_NE(d.process_octave_u8(level, *image, swapped, false)->size(), want->size()) << level;
    }
  }
  // No keypoints may be left over after the three levels.
  EXPECT_EQ(at, r->size());
  // Level-L positions are (col, row) * 0.5^L.
  EXPECT_EQ(r->keypoints_xy.back()[0] * 4.0f, std::round(r->keypoints_xy.back()[0] * 4.0f));
}

TEST(Orb, DownscaleWithoutFurtherLevels) {
  const Gray img = texture(120, 100, 6);
  OrbDetector d;
  d.n_scales = 1;
  // With a single level the full budget of 500 goes to level 0, which makes this the reference for
  // the infinite downscale.
  const auto all = d.detect_and_extract_u8(img);
  ASSERT_TRUE(all.has_value());
  ASSERT_GT(all->size(), 0u);
  d.n_scales = 3;
  d.downscale = INFINITY;  // budget 500 on level 0, nothing else
  const auto inf = d.detect_and_extract_u8(img);
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->keypoints_xy, all->keypoints_xy);
  EXPECT_EQ(inf->descriptors, all->descriptors);
  // Level 0 gets a share of 0, and the remainder is assigned to a last level that is never built.
  // The call still succeeds, with no keypoints.
  for (float none : {std::nanf(""), -0.0f}) {  // the budget is not a number: 0
    d.downscale = none;
    const auto r = d.detect_and_extract_u8(img);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 0u) << none;
  }
}

TEST(Orb, SourceTooSmallForTheNextLevel) {
  // Level 1 would be round(1 / 1.2) x round(100 / 1.2) = 1 x 83. That differs from level 0, so it
  // is attempted, and the resize then refuses a source only one pixel wide.
  const Gray img = *Gray::new_({1, 100}, std::vector<std::uint8_t>(100, 7));
  const auto r = OrbDetector{}.detect_and_extract_u8(img);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid image size (1, 100) mismatch (2, 2)");
}

TEST(Orb, ResultIsOrderedAndIndependentOfThreads) {
  const Gray img = texture(640, 480, 3);
  OrbDetector d;
  const auto many = d.detect_and_extract_u8(img);
  ASSERT_TRUE(many.has_value());
  // Enough keypoints for the work to be divided into many tasks of 16.
  ASSERT_GT(many->size(), 300u);
  // Levels finish in no fixed order on the pool, yet the output must list them from level 0
  // upwards.
  EXPECT_TRUE(std::is_sorted(many->octaves.begin(), many->octaves.end()));
  // Keypoints are described in tasks of at least 16.
  testing::expect_thread_invariant(
      many->size(), 16, [&] { return d.detect_and_extract_u8(img); },
      [](const auto& single, const auto& all) {
        ASSERT_TRUE(single.has_value() && all.has_value());
        // Exact equality, floats included: the split into tasks must not alter a single rounding.
        EXPECT_EQ(single->keypoints_xy, all->keypoints_xy);
        EXPECT_EQ(single->orientations, all->orientations);
        EXPECT_EQ(single->descriptors, all->descriptors);
        EXPECT_EQ(single->octaves, all->octaves);
      });
}

TEST(Orb, FlatImageGivesNothing) {
  const Gray img = *Gray::new_({200, 150}, std::vector<std::uint8_t>(200 * 150, 90));
  // Finding no corners is a success with empty sequences, not an error.
  const auto r = OrbDetector{}.detect_and_extract_u8(img);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 0u);
}

TEST(Orb, OrientationOfRamps) {
  std::vector<std::uint8_t> right(64 * 64), down(64 * 64);
  for (std::size_t y = 0; y < 64; ++y) {
    for (std::size_t x = 0; x < 64; ++x) {
      right[y * 64 + x] = static_cast<std::uint8_t>(2 * x);
      down[y * 64 + x] = static_cast<std::uint8_t>(2 * y);
    }
  }
  const std::array<std::size_t, 2> centre{32, 32};
  // Rows above and below the centre are equal, so m01 is 0, while brightness grows to the right
  // and makes m10 positive: atan2(0, +) = 0.
  EXPECT_EQ(corner_orientations_u8(*Gray::new_({64, 64}, right), {&centre, 1})[0], 0.0f);
  // Here the left and right halves cancel in m10 and m01 is positive, since y grows downwards: a
  // quarter turn.
  EXPECT_EQ(corner_orientations_u8(*Gray::new_({64, 64}, down), {&centre, 1})[0], std::numbers::pi_v<float> / 2);
  // On a flat image both moments cancel, and atan2(0, 0) is 0.
  EXPECT_EQ(corner_orientations_u8(*Gray::new_({64, 64}, std::vector<std::uint8_t>(64 * 64, 5)), {&centre, 1})[0],
            0.0f);
}

TEST(Orb, OrientationVectorPathEqualsScalarOnEveryTarget) {
  std::mt19937 rng(4);
  std::vector<std::uint8_t> px(80 * 70);
  // About a quarter of the pixels are forced to 255 to push the disc sums towards their upper
  // range.
  for (auto& v : px) v = static_cast<std::uint8_t>(rng() % 4 == 0 ? 255 : rng());
  const Gray img = *Gray::new_({80, 70}, px);
  std::vector<std::array<std::size_t, 2>> positions;
  // Rows run from 15 to 54 and columns from 16 to 64 in an image 80 wide and 70 high, so the
  // outermost positions lie exactly on the allowed border at all four sides.
  for (std::size_t r = 15; r < 55; r += 3) {
    for (std::size_t c = 16; c < 65; c += 2) positions.push_back({r, c});
  }
  const auto want = corner_orientations_u8(img, positions, OrientationPath::kScalar);
  testing::for_each_simd_target(
      [&] { EXPECT_EQ(corner_orientations_u8(img, positions, OrientationPath::kVector), want); });
  ::setenv("MIVRA_ORB_ORI_NEON", "0", 1);
  EXPECT_EQ(orientation_path_from_environment(), OrientationPath::kScalar);
  ::setenv("MIVRA_ORB_ORI_NEON", "", 1);
  EXPECT_EQ(orientation_path_from_environment(), OrientationPath::kVector);
  ::unsetenv("MIVRA_ORB_ORI_NEON");
  // Leaves the variable unset, so later tests in this process get the vector path. The setting is
  // shared by the whole process.
  EXPECT_EQ(orientation_path_from_environment(), OrientationPath::kVector);
}

TEST(Orb, DescriptorTests) {
  EXPECT_EQ(test_pattern()[0], (std::array<std::int8_t, 4>{8, -3, 9, 5}));
  EXPECT_EQ(test_pattern()[255], (std::array<std::int8_t, 4>{-1, -6, 0, -11}));
  // Test 0 at angle 0 compares B(r - 3, c + 8) with B(r + 5, c + 9).
  std::vector<std::uint8_t> px(64 * 64, 10);
  // Brightens only the second sample of test 0, at row 32 + 5 and column 32 + 9. The first sample
  // stays 10, and 10 < 11 sets bit 0. The image goes in unblurred, as the loop does no blurring
  // itself.
  px[(32 + 5) * 64 + 32 + 9] = 11;
  const std::array<std::int32_t, 2> at{32, 32};
  const float zero = 0.0f;
  const auto d = orb_loop_u8(*Gray::new_({64, 64}, px), {&at, 1}, {&zero, 1});
  EXPECT_EQ(d[0][0] & 1, 1);
  // A uniform neighbourhood gives 32 zero bytes whatever the angle.
  const float angle = 1.234f;
  // The comparison is strict, so equal samples set no bits.
  const auto flat = orb_loop_u8(*Gray::new_({64, 64}, std::vector<std::uint8_t>(64 * 64, 10)), {&at, 1}, {&angle, 1});
  EXPECT_EQ(flat[0], Descriptor{});
  // The blur taps.
  std::vector<std::uint8_t> impulse(15 * 15, 0);
  // A single bright pixel in the middle spreads into the kernel itself, and 15 x 15 leaves room
  // for all seven taps on each side.
  impulse[7 * 15 + 7] = 255;
  const auto b = blur_level(*Gray::new_({15, 15}, impulse));
  ASSERT_TRUE(b.has_value());
  // Row 7 after the horizontal pass holds round(255 * w / 256); the vertical
  // centre tap 54 then scales it again.
  const int taps[7] = {18, 34, 49, 54, 49, 34, 18};
  for (int k = 0; k < 7; ++k) {
    const int h = (255 * taps[k] + 128) >> 8;
    // For k = 0, h = (255 * 18 + 128) >> 8 = 18, and the result is (18 * 54 + 128) >> 8 = 4.
    // Rounding happens after each pass, so one combined multiplication could differ.
    EXPECT_EQ(b->as_ptr()[7 * 15 + 4 + k], (h * 54 + 128) >> 8) << k;
  }
}

// The vector path turns the pattern a vector at a time; every angle, the
// non-finite ones included, gives the scalar definition's bits.
TEST(Orb, DescriptorVectorPathEqualsScalarOnEveryTarget) {
  std::mt19937 rng(11);
  const std::size_t w = 97, h = 61;
  std::vector<std::uint8_t> px(w * h);
  // Repeating the value 100 makes equal samples frequent, which tests the strict comparison on
  // ties.
  for (auto& v : px) v = static_cast<std::uint8_t>(rng() % 8 == 0 ? 100 : rng());
  const Gray img = *Gray::new_({w, h}, px);
  const float inf = std::numeric_limits<float>::infinity();
  // Zeros, multiples of pi and huge or non-finite angles come first; the random ones then cover
  // about one full turn in both directions.
  std::vector<float> angles = {0.0f, -0.0f, std::nanf(""), inf, -inf, 1e30f, -3.5f, std::numbers::pi_v<float> / 2,
                               std::numbers::pi_v<float>, 2 * std::numbers::pi_v<float>, std::numbers::pi_v<float> / 6};
  std::uniform_real_distribution<float> turn(-7.0f, 7.0f);
  while (angles.size() < 300) angles.push_back(turn(rng));
  std::vector<std::array<std::int32_t, 2>> positions;
  std::vector<Descriptor> want;
  for (float angle : angles) {
    // Rows fall in 20 to 40 and columns in 20 to 76, which keeps 20 pixels to every edge as the
    // descriptor loop demands.
    const auto row = static_cast<std::int32_t>(20 + rng() % (h - 40)), col = static_cast<std::int32_t>(20 + rng() % (w - 40));
    positions.push_back({row, col});
    // The expected bits come straight from the scalar function, so they do not vary with the SIMD
    // target under test.
    want.push_back(internal::describe_scalar(img.as_ptr() + row * static_cast<std::ptrdiff_t>(w) + col,
                                             static_cast<std::ptrdiff_t>(w), angle));
  }
  EXPECT_EQ(want[2], Descriptor{});  // NaN turns every point onto the centre
  testing::for_each_simd_target([&] { EXPECT_EQ(orb_loop_u8(img, positions, angles), want); });
}

// The quadtree on hand-made candidate sets.
TEST(Orb, QuadtreeBookkeeping) {
  // Two candidates in the same quadrant of the only initial cell: division
  // leaves the node count unchanged, so one keypoint comes out.
  {
    const std::vector<Candidate> c = {{30, 30, 0.5f}, {31, 32, 0.7f}};
    EXPECT_EQ(distribute_octree(c, 100, 100, 5), (Sizes{1}));
  }
  // Equal scores in one node: the earlier candidate wins.
  {
    const std::vector<Candidate> c = {{30, 30, 0.5f}, {31, 32, 0.5f}};
    EXPECT_EQ(distribute_octree(c, 100, 100, 1), (Sizes{0}));
  }
  // W - 32 = 3 (H - 32): three initial cells side by side, one candidate each.
  {
    // Cells are 90 pixels wide, and the candidates at columns 20, 120 and 200 fall in the first,
    // second and third. The output follows the cells from left to right, not the input order, and
    // three results exceed the budget of 2.
    const std::vector<Candidate> c = {{40, 200, 0.1f}, {40, 20, 0.2f}, {40, 120, 0.3f}};
    EXPECT_EQ(distribute_octree(c, 32 + 3 * 90, 32 + 90, 2), (Sizes{1, 2, 0}));
  }
  // Budget reached in a main round: every node divided once.
  {
    const std::vector<Candidate> c = {{20, 20, 0.1f}, {20, 80, 0.2f}, {80, 20, 0.3f}, {80, 80, 0.4f}};
    // One division makes four cells at once, so a budget of 3 can return four keypoints. They come
    // as upper-left, upper-right, lower-left, lower-right.
    EXPECT_EQ(distribute_octree(c, 100, 100, 3), (Sizes{0, 1, 2, 3}));
  }
}

// Isolated bright pixels are corners; those on row or column 19 are dropped
// by the descriptor border, those on row or column H - 20 or W - 20 stay.
TEST(Orb, DescriptorBorderFilter) {
  std::vector<std::uint8_t> px(100 * 100, 60);
  // Given as row, column. The expected keypoints below are x, y, so the spot (30, 80) appears as
  // {80, 30}.
  const std::size_t spots[4][2] = {{19, 30}, {30, 80}, {60, 19}, {80, 60}};
  for (const auto& s : spots) px[s[0] * 100 + s[1]] = 220;
  const Gray img = *Gray::new_({100, 100}, px);
  const std::vector<std::size_t> budget = {50};
  // On level 0 the scale is 1, and positions come out as whole pixels.
  const auto r = OrbDetector{}.process_octave_u8(0, img, budget, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->keypoints_xy, (std::vector<std::array<float, 2>>{{80, 30}, {60, 80}}));
  EXPECT_EQ(r->octaves, (std::vector<std::uint8_t>{0, 0}));
  // The budget list has one entry, so asking for level 1 reads past it and must throw.
  EXPECT_THROW((void)OrbDetector{}.process_octave_u8(1, img, budget, false), core::InternalFailure);
}

TEST(Orb, RetryKeepsCornersMoreThanThreePixelsAway) {
  fast::CornerList list = {{50, 50, 0.5f}};
  const fast::CornerList extra = {{53, 53, 0.1f}, {54, 50, 0.1f}, {50, 46, 0.1f}, {56, 51, 0.1f}, {47, 47, 0.1f}};
  // Order matters: (56, 51) is 6 rows from the original corner and would be accepted if (54, 50)
  // had not been appended first.
  internal::merge_retry(list, extra, 100, 100);
  // (53, 53) is 3 away in both directions; (56, 51) is within 3 of the
  // appended (54, 50); (47, 47) is 3 away from (50, 50) and (50, 46).
  EXPECT_EQ(list, (fast::CornerList{{50, 50, 0.5f}, {54, 50, 0.1f}, {50, 46, 0.1f}}));
}

TEST(Orb, DivideSplitsAtTheRoundedUpMiddle) {
  ExtractorNode n;
  // A cell 5 wide and 7 high: both sides are odd, so the rounding of the middle shows.
  n.ul = {16, 16}, n.ur = {21, 16}, n.bl = {16, 23}, n.br = {21, 23};
  // mx = 16 + ceil(5 / 2) = 19, my = 16 + ceil(7 / 2) = 20.
  const std::vector<Candidate> c = {{19, 18, 1}, {20, 18, 1}, {19, 19, 1}, {20, 19, 1}};
  n.keys = {0, 1, 2, 3};
  const auto ch = n.divide(c);
  EXPECT_EQ(ch[0].keys, (Sizes{0}));
  // Candidates store the row first. Index 2 is row 19, column 19: on the vertical split line,
  // which belongs to the right half, and still above row 20.
  EXPECT_EQ(ch[1].keys, (Sizes{2}));
  EXPECT_EQ(ch[2].keys, (Sizes{1}));
  EXPECT_EQ(ch[3].keys, (Sizes{3}));
  // Neighbouring quadrants share the split point as a corner, so no gap opens between them; the
  // outer corners are inherited from the parent.
  EXPECT_EQ(ch[0].br, (Point{19, 20}));
  EXPECT_EQ(ch[3].ul, (Point{19, 20}));
  EXPECT_EQ(ch[2].bl, n.bl);
}

}  // namespace
}  // namespace mivra::features::orb
