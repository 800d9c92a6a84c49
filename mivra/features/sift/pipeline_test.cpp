/*
 * Checks the SIFT stages on synthetic data whose outcome can be reasoned about: seeded blob
 * scenes, ramps, flat patches and hand-written keypoint lists. The pipeline tests go through
 * `run`, which reports a failed call and hands back the result, and they compare whole results
 * with `same`. The stage tests call detection, orientation and descriptor functions directly,
 * mostly setting a fast form against a plain one on each SIMD target. Scene tests compare runs
 * with each other or check ranges instead of storing expected keypoints.
 */
#include "mivra/features/sift/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/features/sift/descriptor.hpp"
#include "mivra/features/sift/detect.hpp"
#include "mivra/features/sift/orient.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::features::sift {
namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// A scene of random Gaussian blobs on a gradient, values 0..255.
std::vector<float> scene(std::size_t w, std::size_t h, unsigned seed) {
  // The engine's sequence is fixed by the standard but the distributions' output is not, so a seed
  // repeats its image only within one standard library. Tests on a scene should not hard-code
  // exact counts or positions.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ux(0.0f, static_cast<float>(w)), uy(0.0f, static_cast<float>(h));
  std::uniform_real_distribution<float> us(0.7f, 10.0f), ua(-120.0f, 120.0f);
  std::vector<float> img(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) img[y * w + x] = 100.0f + 0.05f * static_cast<float>(x);
  }
  for (int b = 0; b < 60; ++b) {
    // Amplitudes of both signs give bright and dark blobs, hence maxima and minima in the
    // difference planes.
    const float cx = ux(rng), cy = uy(rng), s = us(rng), a = ua(rng);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
        img[y * w + x] += a * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
      }
    }
  }
  // Overlapping blobs can add up to more than 255 or less than 0, so the sum is clamped back to
  // the range the pipeline expects.
  for (float& v : img) v = std::min(255.0f, std::max(0.0f, v));
  return img;
}

SiftResult run(SiftWorkspace& ws, const std::vector<float>& img, std::size_t w, std::size_t h,
               const SiftConfig& cfg = {}, bool no_upsample = false, bool fast = false) {
  auto r = detect_and_compute(ws, img, w, h, cfg, no_upsample, kUnlimited, fast);
  EXPECT_TRUE(r.has_value());
  // The check above is EXPECT because gtest's ASSERT macros need a function returning void. After
  // a failure the caller therefore goes on with an empty result instead of dereferencing an error.
  return r ? std::move(*r) : SiftResult{};
}

// Strict equality for results that must be reproducible. Keypoints are compared as bytes, so +0
// and -0 differ; this works because five floats and an int32 leave no padding. Descriptors are
// compared as floats, so a NaN there makes two results unequal. The size check comes first and
// keeps the index into `b` in range.
bool same(const SiftResult& a, const SiftResult& b) {
  if (a.keypoints.size() != b.keypoints.size() || a.descriptors != b.descriptors) return false;
  for (std::size_t i = 0; i < a.keypoints.size(); ++i) {
    const PackedKeypoint &p = a.keypoints[i], &q = b.keypoints[i];
    if (std::memcmp(&p, &q, sizeof p) != 0) return false;
  }
  return true;
}

TEST(SiftPipeline, FindsKeypointsShapedLikeOpenCv) {
  const std::size_t w = 160, h = 120;
  const auto img = scene(w, h, 1);
  SiftWorkspace ws;
  const SiftResult r = run(ws, img, w, h);
  ASSERT_GT(r.keypoints.size(), 10u);
  ASSERT_EQ(r.descriptors.size(), r.keypoints.size() * 128);
  bool base_octave = false;
  for (std::size_t i = 0; i < r.keypoints.size(); ++i) {
    const PackedKeypoint& k = r.keypoints[i];
    EXPECT_TRUE(k.x >= 0 && k.x < w && k.y >= 0 && k.y < h);
    EXPECT_TRUE(k.angle >= 0 && k.angle < 360);
    // The difference stack has n + 2 planes and an extremum needs a plane on either side, so
    // layers run from 1 to n; the default configuration is expected to have n = 3.
    const int layer = (k.packed_octave >> 8) & 0xFF;
    EXPECT_TRUE(layer >= 1 && layer <= 3);
    base_octave |= (k.packed_octave & 0xFF) == 255;
    if (i > 0) {
      const PackedKeypoint& p = r.keypoints[i - 1];
      // Equal x and y are allowed: keypoints at one place may still differ in size or angle, and
      // both survive duplicate removal.
      EXPECT_TRUE(p.x < k.x || (p.x == k.x && p.y <= k.y));
    }
    for (std::size_t j = 0; j < 128; ++j) {
      const float v = r.descriptors[i * 128 + j];
      EXPECT_TRUE(v >= 0 && v <= 255 && v == std::floor(v));
    }
  }
  EXPECT_TRUE(base_octave);

  const SiftResult r2 = run(ws, img, w, h, {}, true);
  ASSERT_FALSE(r2.keypoints.empty());
  // Without upsampling there is no octave -1, whose byte would read 255. The bound of 16 is
  // generous: 120 rows halve down to 1 in six steps.
  for (const auto& k : r2.keypoints) EXPECT_LT(k.packed_octave & 0xFF, 16);
}

// The upsampled base is 400 x 300 = 120000 pixels and the next octave 200 x 150 = 30000, both
// split over threads; the one after, 100 x 75 = 7500, runs serially. Both routes are thus
// exercised in one call.
TEST(SiftPipeline, SameResultAtOneThreadAndAtAll) {
  const std::size_t w = 200, h = 150;
  const auto img = scene(w, h, 2);
  SiftWorkspace ws;
  for (bool fast : {false, true}) {
    // 200 x 150 pixels: above the 2^14 pixels below which the scale-space
    // passes run serially.
    testing::expect_thread_invariant(
        w * h, (std::size_t{1} << 14) - 1, [&] { return run(ws, img, w, h, {}, false, fast); },
        [&](const SiftResult& one, const SiftResult& all) { EXPECT_TRUE(same(all, one)) << fast; });
  }
}

TEST(SiftPipeline, WorkspaceRebuildForMoreOctaves) {
  // A wide strip first, then a square of the same pixel count that needs more
  // octaves: the workspace is rebuilt and the result equals a fresh one.
  const auto strip = scene(640, 40, 3), square = scene(160, 160, 4);
  // 640 x 40 and 160 x 160 are both 25600 pixels, so a workspace that looked at the pixel count
  // alone would keep too few octaves for the square.
  SiftWorkspace ws;
  run(ws, strip, 640, 40);
  const std::size_t octaves = ws.gauss.size();
  const SiftResult reused = run(ws, square, 160, 160);
  EXPECT_GT(ws.gauss.size(), octaves);
  SiftWorkspace fresh;
  EXPECT_TRUE(same(reused, run(fresh, square, 160, 160)));
  // A smaller image afterwards reuses the planes.
  const float* base = ws.base.data();
  run(ws, scene(100, 90, 5), 100, 90);
  // An unchanged pointer shows that the base plane was not reallocated: 9000 pixels fit in the
  // room made for 25600.
  EXPECT_EQ(ws.base.data(), base);
}

TEST(SiftPipeline, ErrorsLeaveTheWorkspaceAlone) {
  SiftWorkspace ws;
  const std::vector<float> img(99, 1.0f);
  auto r = detect_and_compute(ws, img, 10, 10, {}, false, kUnlimited, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "source has 99 elements, need 100 for 10x10");
  // A 0 x 3 image needs no elements, so the length check could not catch it; the dimension check
  // has to.
  EXPECT_EQ(detect_and_compute(ws, img, 0, 3, {}, false, kUnlimited, false).error().message(),
            "invalid SIFT configuration: image dimensions must be non-zero");
  // With a 64-bit size_t this width is 2^63. The element count still fits, but a byte count, four
  // times as large, would wrap to 0 and make 99 elements look sufficient.
  EXPECT_EQ(detect_and_compute(ws, img, SIZE_MAX / 2 + 1, 1, {}, true, kUnlimited, true).error().message(),
            "source has 99 elements, need 9223372036854775808 for 9223372036854775808x1");
  SiftConfig bad;
  bad.sigma = 0;
  // 9 x 11 is exactly 99, so the source length is valid and sigma is the one thing left to reject.
  EXPECT_EQ(detect_and_compute(ws, img, 9, 11, bad, false, kUnlimited, false).error().message(),
            "invalid SIFT configuration: sigma must be finite and positive, got 0");
  EXPECT_EQ(ws.p, 0u);
  EXPECT_TRUE(ws.base.empty());
}

// Being too small for detection is a success with an empty result, not an error: `run` itself
// checks that the call returned a value, down to a single pixel.
TEST(SiftPipeline, TinyImagesGiveNothing) {
  SiftWorkspace ws;
  const std::vector<float> img(7 * 30, 5.0f);
  const SiftResult r = run(ws, img, 7, 30);  // 14 x 60 after upsampling
  EXPECT_TRUE(r.keypoints.empty());
  EXPECT_TRUE(r.descriptors.empty());
  const SiftResult one = run(ws, std::vector<float>{3.0f}, 1, 1);
  EXPECT_TRUE(one.keypoints.empty());
}

TEST(SiftPipeline, BestNKeepsTheStrongestAndTies) {
  const std::size_t w = 160, h = 120;
  const auto img = scene(w, h, 6);
  SiftWorkspace ws;
  const SiftResult all = run(ws, img, w, h);
  // More than 12 keypoints are needed so that a limit of 10 really drops some and responses[9]
  // exists.
  ASSERT_GT(all.keypoints.size(), 12u);
  SiftConfig cfg;
  cfg.n_features = 10;
  const SiftResult best = run(ws, img, w, h, cfg);
  std::vector<float> responses;
  for (const auto& k : all.keypoints) responses.push_back(k.response);
  // Sorting through reverse iterators puts the largest first, so responses[9] is the tenth best.
  // Everything tied with it counts as expected, which may make more than 10.
  std::sort(responses.rbegin(), responses.rend());
  std::size_t expected = 0;
  for (float r : responses) expected += r >= responses[9];
  EXPECT_EQ(best.keypoints.size(), expected);
  for (const auto& k : best.keypoints) EXPECT_GE(k.response, responses[9]);
  cfg.n_features = 100000;
  EXPECT_TRUE(same(run(ws, img, w, h, cfg), all));
}

// The check goes one way: the prefilter may mark columns that are no extremum, but a missed one
// would be lost for good.
TEST(SiftDetect, PrefilterMarksEveryExtremum) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> u(-3, 3);
  // Columns 5 to 147 are 143 candidates, so the last of the three words is partly filled. Bit 0
  // stands for column 5; column 70, for instance, is bit 1 of word 1.
  const std::size_t w = 153, h = 20;  // three words of marks per row
  std::vector<float> planes(3 * w * h);
  for (float& v : planes) v = static_cast<float>(u(rng));  // many ties
  // The NaN sits in the middle plane at row 7, column 9, inside the scanned area, so comparisons
  // meet it both as centre and as neighbour.
  planes[w * h + 7 * w + 9] = std::nanf("");
  const float* prev = planes.data();
  const float* cur = prev + w * h;
  const float* next = cur + w * h;
  std::size_t found = 0;
  testing::for_each_simd_target([&] {
    found = 0;
    for (std::size_t y = 5; y + 5 < h; ++y) {
      std::vector<std::uint64_t> marked((w - 10 + 63) / 64, 0);
      detail::extrema_prefilter(prev, cur, next, w, y, 5, w - 5, 1.0f, marked.data());
      for (std::size_t x = 5; x + 5 < w; ++x) {
        if (is_extremum(prev, cur, next, w, y, x, 1.0f)) {
          EXPECT_TRUE((marked[(x - 5) / 64] >> ((x - 5) % 64)) & 1) << y << " " << x;
          ++found;
        }
      }
    }
  });
  // Guards against passing with nothing compared. The count restarts for each target, so this
  // looks at the last one.
  EXPECT_GT(found, 0u);
}

// The extremum test accepts ties with neighbours, so a constant 4 above the threshold of 1 passes
// it everywhere. It is `refine` that must turn such points down, and `find_extrema` then returns
// none.
TEST(SiftDetect, PlateauIsACandidateButNotAKeypoint) {
  const std::size_t w = 16, h = 16;
  std::vector<float> planes(5 * w * h, 4.0f);
  const DogStack dog{planes.data(), w, h};
  EXPECT_TRUE(is_extremum(dog.layer(0), dog.layer(1), dog.layer(2), w, 7, 7, 1.0f));
  EXPECT_FALSE(refine(dog, 1, 7, 7, 0, SiftConfig{}).has_value());
  EXPECT_TRUE(find_extrema(dog, 1, 0, SiftConfig{}, 1.0f).empty());
}

}  // namespace
}  // namespace mivra::features::sift

namespace mivra::features::sift {
namespace {

TEST(SiftDescriptor, ClippedRowsGatherTheWholeWindowsSamples) {
  const std::size_t w = 64, h = 48;
  const auto g = scene(w, h, 11);
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> ux(-3.0f, 67.0f), uy(-3.0f, 51.0f), us(1.0f, 30.0f), ua(0.0f, 360.0f);
  DescriptorScratch a, b;
  for (int k = 0; k < 400; ++k) {
    // Every eighth keypoint gets a multiple of 90 degrees, where the window's edges line up with
    // the pixel grid: k = 8 gives 270, k = 16 gives 90 and k = 24 gives 360 itself.
    OrientedKeypoint kp{ux(rng), uy(rng), us(rng), 0.01f, 0, k % 8 == 0 ? 90.0f * (k % 5) : ua(rng)};
    const std::size_t octave = static_cast<std::size_t>(k % 3);
    // Keypoints are in input-image pixels while `g` serves as the octave's plane. Scaling by
    // 2^octave makes the gatherer's division land back in the 64 x 48 plane: 10 becomes 40 at
    // octave 2.
    kp.x *= std::ldexp(1.0f, static_cast<int>(octave));
    kp.y *= std::ldexp(1.0f, static_cast<int>(octave));
    kp.size *= std::ldexp(1.0f, static_cast<int>(octave));
    const float ob = detail::gather_descriptor_samples(kp, octave, g.data(), w, h, b, true);
    // The clipped rows take the vector form of the row scan, the whole rows
    // the scalar one.
    testing::for_each_simd_target([&] {
      const float oa = detail::gather_descriptor_samples(kp, octave, g.data(), w, h, a, false);
      // Exact equality also demands the same samples in the same order, so clipping may skip only
      // positions that the whole-row scan rejects as well.
      EXPECT_EQ(oa, ob);
      EXPECT_EQ(a.dx, b.dx) << k;
      EXPECT_EQ(a.dy, b.dy) << k;
      EXPECT_EQ(a.rbin, b.rbin) << k;
      EXPECT_EQ(a.cbin, b.cbin) << k;
      EXPECT_EQ(a.weight, b.weight) << k;
    });
  }
}

// The per-sample cells and parts: the vector form equals the scalar one on
// every target, at counts around the vector widths, with bin coordinates on
// whole numbers, orientations across the wrap and NaN gradients.
TEST(SiftDescriptor, BinsVectorEqualsScalarOnEveryTarget) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> coord(-0.999f, 3.999f), turn(0.0f, 360.0f), mag(0.0f, 300.0f), wt(0.0f, 1.0f);
  for (const float ori : {0.0f, 359.5f, 123.25f}) {
    for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 257u}) {
      std::vector<float> rb(n), cb(n), ang(n), m(n), w(n);
      for (std::size_t k = 0; k < n; ++k) {
        rb[k] = k % 7 == 3 ? static_cast<float>(k % 5) - 1.0f : coord(rng);
        cb[k] = k % 6 == 2 ? static_cast<float>(k % 4) : coord(rng);
        // The first matching case wins: k = 5 gives NaN, k = 4 a full turn, k = 1 the keypoint's
        // own orientation, and k = 16 is NaN although other rules might follow.
        ang[k] = k % 11 == 5 ? std::nanf("") : k % 13 == 4 ? 360.0f : k % 9 == 1 ? ori : turn(rng);
        m[k] = mag(rng);
        w[k] = wt(rng);
      }
      std::vector<std::int32_t> want_bin(n);
      std::vector<float> want_parts(8 * n);
      detail::descriptor_bins_scalar(rb.data(), cb.data(), ang.data(), m.data(), w.data(), ori, 0, n, want_bin.data(),
                                     want_parts.data());
      testing::for_each_simd_target([&] {
        std::vector<std::int32_t> bin(n);
        std::vector<float> parts(8 * n);
        detail::descriptor_bins(rb.data(), cb.data(), ang.data(), m.data(), w.data(), ori, n, bin.data(), parts.data());
        EXPECT_EQ(bin, want_bin) << n;
        // Compared as bytes because NaN gradients can leave NaN parts, which would never be equal
        // as floats.
        testing::expect_same_bytes(parts, want_parts);
      });
    }
  }
}

TEST(SiftDescriptor, FlatPatchGivesZerosAndValuesAreWholeNumbers) {
  const std::size_t w = 40, h = 40;
  const std::vector<float> flat(w * h, 77.0f);
  DescriptorScratch s;
  float out[128];
  compute_descriptor({20, 20, 6, 0.1f, 0, 30}, 0, flat.data(), w, h, s, out);
  // A flat patch has no gradients, so the descriptor's length is zero; normalising must yield
  // zeros, not NaN.
  for (float v : out) EXPECT_EQ(v, 0.0f);
  const auto g = scene(w, h, 13);
  compute_descriptor({2, 37, 9, 0.1f, 0, 300}, 0, g.data(), w, h, s, out);  // at the border
  float sum = 0;
  for (float v : out) {
    EXPECT_TRUE(v >= 0 && v <= 255 && v == std::nearbyint(v));
    sum += v * v;
  }
  // The descriptor is scaled to a length near 512. Rounding to whole numbers and the cap at 255
  // shift it a little, hence the wide tolerance.
  EXPECT_NEAR(std::sqrt(sum), 512.0f, 40.0f);
}

}  // namespace
}  // namespace mivra::features::sift

namespace mivra::features::sift {
namespace {

TEST(SiftOrient, FlatGivesNothingAndRampsGiveTheirDirection) {
  const std::size_t w = 40, h = 40;
  // The packed value 256 is octave 0, layer 1.
  RawKeypoint kp{20, 20, 4.0f, 0.1f, 1 * 256, 1, 0.0f, 20, 20};
  OrientScratch s;
  std::vector<OrientedKeypoint> out;
  const std::vector<float> flat(w * h, 12.0f);
  assign_orientations(kp, flat.data(), w, h, s, out);
  EXPECT_TRUE(out.empty());

  std::vector<float> ramp_x(w * h), ramp_y(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      ramp_x[y * w + x] = 2.0f * static_cast<float>(x);
      ramp_y[y * w + x] = 2.0f * static_cast<float>(y);
    }
  }
  assign_orientations(kp, ramp_x.data(), w, h, s, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].angle, 0.0f);  // a peak interpolated to bin 0 gives 0, never 360
  // Emptied so that the single keypoint counted below can come from this call alone.
  out.clear();
  assign_orientations(kp, ramp_y.data(), w, h, s, out);
  ASSERT_EQ(out.size(), 1u);
  // Brightness rising with y, down the image, gives 90, so angles turn from +x towards +y.
  EXPECT_NEAR(out[0].angle, 90.0f, 1e-3f);
  EXPECT_EQ(out[0].x, kp.x);
  EXPECT_EQ(out[0].packed_octave, kp.packed_octave);
}

}  // namespace
}  // namespace mivra::features::sift

namespace mivra::features::sift {
namespace {

TEST(SiftPipeline, DuplicateOrderAndBestN) {
  const float nan = std::nanf("");
  std::vector<PackedKeypoint> k = {
      {1, 1, 2, 10, 0.5f, 0x100},  // 0: duplicate of 1, smaller response
      {1, 1, 2, 10, 0.7f, 0x100},  // 1: kept
      {0, 5, 2, 10, 0.3f, 0x101},  // 2: x = 0 comes first
      {-0.0f, 5, 2, 10, 0.3f, 0x1FF},  // 3: -0 before +0, not equal in the total order but == as floats
      {1, 1, 3, 10, 0.1f, 0x100},  // 4: larger size first
      {nan, 0, 1, 0, 0.9f, 0},     // 5: NaN sorts last
      {1, 1, 2, 10, 0.7f, 0x200},  // 6: same response, higher octave word first -> kept over 1
  };
  const std::vector<std::size_t> kept = detail::remove_duplicates(k);
  // The full sorted order is 3, 2, 4, 6, 1, 0, 5. Entry 2 falls to 3 because the run test uses
  // float equality, and 1 and 0 fall to 6, which has the same position, size and angle.
  EXPECT_EQ(kept, (std::vector<std::size_t>{3, 4, 6, 5}));

  std::vector<PackedKeypoint> r;
  // Each x is the entry's own index, so there are no duplicates and the sorted order is simply 0
  // to 5.
  for (float resp : {0.4f, 0.9f, 0.4f, 0.2f, 0.4f, 0.8f}) r.push_back({static_cast<float>(r.size()), 0, 1, 0, resp, 0});
  std::vector<std::size_t> all = detail::remove_duplicates(r);
  std::vector<std::size_t> three = all;
  // The third best of 0.9, 0.8, 0.4 is 0.4, which three entries share, so five survive; with a
  // limit of 2 the cut is 0.8 and nothing ties.
  detail::retain_best(r, three, 3);
  EXPECT_EQ(three, (std::vector<std::size_t>{0, 1, 2, 4, 5}));  // ties at 0.4 are kept
  std::vector<std::size_t> two = all;
  detail::retain_best(r, two, 2);
  EXPECT_EQ(two, (std::vector<std::size_t>{1, 5}));
  std::vector<std::size_t> none = all;
  // A limit of 0 means no limit, not an empty result.
  detail::retain_best(r, none, 0);
  EXPECT_EQ(none, all);
}

}  // namespace
}  // namespace mivra::features::sift
