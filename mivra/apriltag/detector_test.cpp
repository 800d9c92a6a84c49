/*
 * Checks construction limits, decimation, size checks, and that results don't depend on the thread
 * count. Most tests build a detector through config() and feed it noise() images from fixed seeds,
 * so a failure repeats with the same pixels. Expected sizes follow the rounded-up rule (n - 1) /
 * factor + 1, and several cases sit just on either side of a limit set by it. The last test sweeps
 * many sizes, factors and families, and expects detect to fail only when the working image is
 * smaller than a tile.
 */
#include "mivra/apriltag/detector.hpp"

#include <gtest/gtest.h>

#include <random>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::apriltag {
namespace {

using V = TagFamilyKind::Variant;

// The factor is set after create, so the tests can also pass 0.
DecodeTagsConfig config(std::size_t factor) {
  auto c = DecodeTagsConfig::create({V::Tag36H11});
  c->downscale_factor = factor;
  return *c;
}

// The standard fixes the output of mt19937 for a given seed, so the pixels are the same on each
// platform.
GrayImage noise(std::size_t w, std::size_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(w * h);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng() % 256);
  return *GrayImage::new_({w, h}, std::move(px));
}

TEST(AprilTagDecoder, ConstructionErrors) {
  auto e = AprilTagDecoder::create(config(2), {0, 480});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "Image of size 0x480 is too small; at least 1x1 is required");
  e = AprilTagDecoder::create(config(1), {65536, 10});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(),
            "Image of size 65536x10 is too large; the maximum supported width is 65535 and at most 4294967295 pixels");
  // The width limit applies after decimation: (131070 - 1) / 2 + 1 = 65535, the largest width
  // accepted.
  auto ok = AprilTagDecoder::create(config(2), {2 * 65535, 2});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->working_size().width, 65535u);
  // A working size whose buffers overflow is refused, never undersized.
  e = AprilTagDecoder::create(config(1), {65535, SIZE_MAX / 8});
  // 65535 * (SIZE_MAX / 8) already exceeds size_t before the 4 bytes per pixel come in.
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), AprilTagError::Kind::ImageTooLarge);
}

TEST(AprilTagDecoder, DecimationKeepsTopLeftPixels) {
  // Odd sizes make the last sample fall on the last source column and row, 640 and 480.
  auto d = AprilTagDecoder::create(config(2), {641, 481});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->working_size().width, 321u);
  EXPECT_EQ(d->working_size().height, 241u);
  const GrayImage img = noise(641, 481, 1);
  ASSERT_TRUE(d->detect(img).has_value());
  const auto dec = d->decimated()->as_slice();
  const auto src = img.as_slice();
  for (std::size_t y = 0; y < 241; ++y)
    for (std::size_t x = 0; x < 321; ++x) ASSERT_EQ(dec[y * 321 + x], src[2 * y * 641 + 2 * x]) << x << "," << y;
  auto d3 = AprilTagDecoder::create(config(3), {100, 50});
  const GrayImage img3 = noise(100, 50, 2);
  ASSERT_TRUE(d3->detect(img3).has_value());
  // The working width is 99 / 3 + 1 = 34, so output pixel (33, 1) is the last of its row and comes
  // from source pixel (99, 3).
  EXPECT_EQ(d3->decimated()->as_slice()[1 * 34 + 33], img3.as_slice()[3 * 100 + 99]);
}

TEST(Decimate, VectorRowEqualsScalar) {
  std::mt19937 rng(4);
  for (std::size_t sw : {1, 2, 31, 32, 33, 63, 64, 65, 1001}) {
    std::vector<std::uint8_t> src(sw);
    for (auto& v : src) v = static_cast<std::uint8_t>(rng());
    // An odd width ends on a sampled byte: sw = 33 gives n = 17 and a last read at index 32. An
    // even width leaves one byte unread at the end, and sw = 1 gives a single sample.
    const std::size_t n = (sw - 1) / 2 + 1;
    std::vector<std::uint8_t> a(n);
    decimate_row_scalar(src.data(), a.data(), n, 2);
    testing::for_each_simd_target([&] {
      std::vector<std::uint8_t> b(n);
      decimate2_row(src.data(), b.data(), n, sw);
      EXPECT_EQ(a, b) << sw;
    });
  }
}

TEST(AprilTagDecoder, SizeMismatchAndTinyWorkingSizes) {
  auto d2 = AprilTagDecoder::create(config(2), {64, 48});
  // 66 columns decimate to 33 where the detector holds 32, and the message reports these working
  // sizes, not the source sizes.
  auto e = d2->detect(noise(66, 48, 3));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "Invalid image size (33, 24) mismatch (32, 24)");
  EXPECT_TRUE(d2->detect(noise(64, 48, 3)).has_value());  // still usable
  EXPECT_TRUE(d2->detect(noise(63, 47, 3)).has_value());  // same working size
  auto d1 = AprilTagDecoder::create(config(1), {64, 48});
  e = d1->detect(noise(66, 48, 3));
  ASSERT_FALSE(e.has_value());
  // Without decimation the message carries the source size itself.
  EXPECT_EQ(e.error().message(), "Invalid image size (66, 48) mismatch (64, 48)");
  // Factor 0 acts like factor 1: no decimated image is made and the working size is the input
  // size.
  auto d0 = AprilTagDecoder::create(config(0), {64, 48});
  EXPECT_FALSE(d0->decimated().has_value());
  EXPECT_EQ(d0->working_size().width, 64u);

  // 7 decimates to 6 / 2 + 1 = 4, just one tile of 4 pixels; 6 gives 5 / 2 + 1 = 3, which is too
  // small. create accepts both, and the error comes only from detect.
  auto ok = AprilTagDecoder::create(config(2), {7, 7});
  EXPECT_TRUE(ok->detect(noise(7, 7, 4)).has_value());
  auto small = AprilTagDecoder::create(config(2), {6, 6});
  ASSERT_TRUE(small.has_value());
  e = small->detect(noise(6, 6, 4));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "The minimum image size should be tile_size x tile_size");
}

TEST(AprilTagDecoder, TaglessImage) {
  auto d = AprilTagDecoder::create(config(2), {320, 240});
  auto r = d->detect(noise(320, 240, 5));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first.empty());
  EXPECT_EQ(r->second.size(), 6u);
  // The noise does produce clusters, so the empty result isn't due to the early stages finding
  // nothing.
  EXPECT_FALSE(d->gradient_clusters().empty());
  // Callers can change the list through this reference; the next call must work from an emptied
  // one too.
  d->gradient_clusters().clear();
  EXPECT_TRUE(d->detect(noise(320, 240, 6)).has_value());
}

TEST(AprilTagDecoder, InvalidCustomFamilyIsLeftOut) {
  auto c = config(2);
  TagFamily bad = *TagFamily::tag16_h5();
  bad.bit_x.pop_back();  // shorter than nbits: never decoded
  c.tag_families.push_back(TagFamilyKind::custom(std::make_shared<const TagFamily>(bad)));
  auto d = AprilTagDecoder::create(c, {64, 64});
  // The bad family has 15 x entries for 16 bits. Construction still succeeds, and just Tag36H11
  // from config() remains.
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->families().size(), 1u);
}

TEST(AprilTagDecoder, SameQuadsInTheSameOrderAtAnyThreadCount) {
  std::mt19937 rng(21);
  const std::size_t w = 400, h = 300;
  std::vector<std::uint8_t> px(w * h, 200);
  for (int i = 0; i < 120; ++i) {
    // Squares stay inside the image: x0 is at most 369 and s at most 29, so the last column
    // touched is 397 of 399.
    const std::size_t x0 = rng() % (w - 30), y0 = rng() % (h - 30), s = 6 + rng() % 24;
    const auto v = static_cast<std::uint8_t>(rng() % 2 ? 20 : 240);
    for (std::size_t y = y0; y < y0 + s; ++y)
      for (std::size_t x = x0; x < x0 + s; ++x) px[y * w + x] = v;
  }
  const GrayImage img = *GrayImage::new_({w, h}, std::move(px));
  // Builds a new detector for each run, so no buffer carries over between thread counts. The quads
  // are fitted again here because detect returns only detections.
  const auto quads = [&] {
    auto d = *AprilTagDecoder::create(config(1), {w, h});
    EXPECT_TRUE(d.detect(img).has_value());
    return fit_quads(d.thresholded(), d.gradient_clusters(), d.config());
  };
  const auto all = quads();
  // Without enough quads the comparisons below could pass on nearly empty lists.
  EXPECT_GT(all.size(), 20u);
  // Every stage splits its rows or clusters one item each.
  testing::expect_thread_invariant(h, 1, quads);
  for (std::size_t threads : {2, 7, 64}) {
    const mivra::core::ScopedThreadLimit limit(threads);
    EXPECT_EQ(quads(), all) << threads;
  }
}

TEST(AprilTagDecoder, ArbitraryImagesNeverFail) {
  // Blocky random images of many sizes through every family and factor: the
  // detector must run to completion (the sanitizer build checks the memory).
  std::mt19937 rng(12);
  const std::vector<TagFamilyKind> all = {V::Tag16H5,         V::Tag36H11,        V::Tag36H10,
                                          V::Tag25H9,         V::TagCircle21H7,   V::TagCircle49H12,
                                          V::TagCustom48H12,  V::TagStandard41H12, V::TagStandard52H13};
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{4, 4}, {5, 9}, {17, 4}, {64, 64}, {97, 61}, {200, 150}}) {
    for (std::size_t factor : {0, 1, 2, 3}) {
      auto cfg = *DecodeTagsConfig::create(all);
      cfg.downscale_factor = factor;
      cfg.fit_quad_config.min_cluster_pixels = 0;
      auto d = AprilTagDecoder::create(cfg, {w, h});
      ASSERT_TRUE(d.has_value());
      std::vector<std::uint8_t> px(w * h);
      const std::size_t block = 1 + rng() % 6;
      // A checkerboard of block-sized squares, in which a random 1 flips a pixel while 0 and 2
      // leave it as it was.
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) px[y * w + x] = ((x / block + y / block + rng() % 3) % 2) ? 230 : 20;
      const GrayImage img = *GrayImage::new_({w, h}, std::move(px));
      const auto ws = d->working_size();
      auto r = d->detect(img);
      // 5x9 at factor 1 has to work, but at factor 2 it becomes 3x5 and has to fail, as its width
      // is below the tile size of 4.
      EXPECT_EQ(r.has_value(), ws.width >= 4 && ws.height >= 4) << w << "x" << h << " /" << factor;
    }
  }
}

}  // namespace
}  // namespace mivra::apriltag
