/*
 * Checks the demosaicing by comparing the public entry point with a plain per-pixel reconstruction
 * and with hand-computed pixels. Tests build a mosaic, either seeded noise or one flat colour, and
 * pass it through demosaic(), which allocates a matching output and expects success. The expected
 * bytes come from reference(), which calls the scalar pixel rule for all pixels and then applies
 * the border copies, so it uses neither the vector blocks nor the thread pool. The remaining tests
 * cover size mismatch, empty images, pattern names and thread counts.
 */
#include "mivra/imgproc/color/bayer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::bayer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Gray = image::Image<std::uint8_t, 1>;
using Rgb = image::Image<std::uint8_t, 3>;
using Px = std::array<std::uint8_t, 3>;

constexpr BayerPattern kPatterns[] = {BayerPattern::Rggb, BayerPattern::Bggr, BayerPattern::Grbg, BayerPattern::Gbrg};

// The bytes depend only on the size and seed, so a failing case can be reproduced. Each sample is
// the low 8 bits of one generator draw.
Gray random_mosaic(std::size_t w, std::size_t h, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(w * h);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return Gray::new_({w, h}, b).value();
}

// Uses EXPECT because a fatal ASSERT cannot appear in a function that returns a value; the test
// goes on after a failure.
Rgb demosaic(const Gray& g, BayerPattern p) {
  Rgb out = Rgb::from_size_val(g.size(), 0).value();
  EXPECT_TRUE(rgb_from_bayer(g, p, out).has_value());
  return out;
}

Px at(const Rgb& img, std::size_t y, std::size_t x) {
  const std::uint8_t* p = img.as_slice().data() + 3 * (y * img.width() + x);
  return {p[0], p[1], p[2]};
}

// The definition: every pixel by the clamped rule, then the row copies, then
// the column copies.
Bytes reference(const Gray& g, BayerPattern p) {
  const std::size_t w = g.width(), h = g.height();
  Bytes out(3 * w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) kernels::demosaic_px(g.as_slice().data(), out.data(), y, x, h, w, site_table(p));
  const std::size_t row = 3 * w;
  // Below 3 rows there is no inner row: with h = 2 the two copies would read from the border rows
  // themselves. With h = 3 both copy row 1.
  if (h >= 3) {
    std::memcpy(&out[0], &out[row], row);
    std::memcpy(&out[(h - 1) * row], &out[(h - 2) * row], row);
  }
  // Must follow the row copies, so that a corner takes the value of its diagonal inner pixel: (0,
  // 0) ends up equal to (1, 1).
  if (w >= 3) {
    for (std::size_t y = 0; y < h; ++y) {
      std::memcpy(&out[y * row], &out[y * row + 3], 3);
      std::memcpy(&out[y * row + row - 3], &out[y * row + row - 6], 3);
    }
  }
  return out;
}

// A mosaic sampled from one colour in the Rggb layout.
Gray uniform_rggb(std::size_t w, std::size_t h, Px rgb) {
  Bytes b(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) b[y * w + x] = rgb[(y % 2) + (x % 2)];
  return Gray::new_({w, h}, b).value();
}

TEST(Bayer, UniformColourMosaic) {
  for (auto [w, h] : {std::pair{3u, 3u}, {5u, 4u}, {66u, 5u}, {131u, 6u}}) {
    const Gray g = uniform_rggb(w, h, {200, 100, 50});
    const Rgb rggb = demosaic(g, BayerPattern::Rggb), bggr = demosaic(g, BayerPattern::Bggr);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        ASSERT_EQ(at(rggb, y, x), (Px{200, 100, 50})) << w << "x" << h << " at " << y << "," << x;
        // Reading the same mosaic as Bggr swaps the roles of the red and blue sites, so those two
        // channels trade places.
        ASSERT_EQ(at(bggr, y, x), (Px{50, 100, 200})) << w << "x" << h << " at " << y << "," << x;
      }
    }
  }
}

TEST(Bayer, SmallImagesUseClampedNeighbours) {
  const Rgb two = demosaic(uniform_rggb(2, 2, {200, 100, 50}), BayerPattern::Rggb);
  // Clamping brings the pixel's own 200 into the averages: green is (200 + 100 + 200 + 100 + 2) >>
  // 2 = 150, and blue is (200 + 100 + 100 + 50 + 2) >> 2 = 113.
  EXPECT_EQ(at(two, 0, 0), (Px{200, 150, 113}));
  EXPECT_EQ(at(two, 0, 1), (Px{150, 100, 75}));
  EXPECT_EQ(at(two, 1, 0), (Px{150, 100, 75}));
  EXPECT_EQ(at(two, 1, 1), (Px{113, 75, 50}));
  for (auto p : kPatterns) {
    const Rgb one = demosaic(Gray::new_({1, 1}, {77}).value(), p);
    // All neighbours clamp to the single sample, so every channel equals it under any pattern.
    EXPECT_EQ(at(one, 0, 0), (Px{77, 77, 77}));
    const Rgb flat = demosaic(Gray::from_size_val({7, 5}, 9).value(), p);
    for (auto v : flat.as_slice()) ASSERT_EQ(v, 9);
  }
}

TEST(Bayer, BordersRepeatTheirInnerNeighbours) {
  const Rgb out = demosaic(random_mosaic(5, 4, 3), BayerPattern::Grbg);
  for (std::size_t x = 0; x < 5; ++x) {
    EXPECT_EQ(at(out, 0, x), at(out, 1, x));
    EXPECT_EQ(at(out, 3, x), at(out, 2, x));
  }
  for (std::size_t y = 0; y < 4; ++y) {
    EXPECT_EQ(at(out, y, 0), at(out, y, 1));
    EXPECT_EQ(at(out, y, 4), at(out, y, 3));
  }
}

TEST(Bayer, MatchesTheDefinitionOnEveryTarget) {
  // Widths around the vector block sizes and the 3-pixel border rules.
  const std::size_t widths[] = {1, 2, 3, 4, 5, 17, 18, 19, 33, 34, 35, 65, 66, 67, 98, 1001};
  const std::size_t heights[] = {1, 2, 3, 4, 7};
  mivra::testing::for_each_simd_target([&] {
    for (std::size_t w : widths) {
      for (std::size_t h : heights) {
        const Gray g = random_mosaic(w, h, static_cast<unsigned>(w * 7 + h));
        for (auto p : kPatterns) {
          const Rgb out = demosaic(g, p);
          const Bytes want = reference(g, p);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), out.as_slice().begin()))
              << w << "x" << h << " pattern " << int(p);
        }
      }
    }
  });
}

TEST(Bayer, ErrorsAndEmptyImages) {
  const Gray g = random_mosaic(6, 4, 1);
  Rgb out = Rgb::from_size_val({6, 5}, 3).value();
  const auto r = rgb_from_bayer(g, BayerPattern::Rggb, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), image::ImageError::invalid_image_size(6, 4, 6, 5));
  // The fill value 3 must survive, which shows that the size check precedes any write.
  for (auto v : out.as_slice()) ASSERT_EQ(v, 3);
  Rgb empty = Rgb::from_size_val({0, 3}, 0).value();
  EXPECT_TRUE(rgb_from_bayer(Gray::from_size_val({0, 3}, 0).value(), BayerPattern::Bggr, empty).has_value());
}

TEST(Bayer, PatternNames) {
  EXPECT_EQ(pattern_from_name("rggb"), BayerPattern::Rggb);
  EXPECT_EQ(pattern_from_name("bggr"), BayerPattern::Bggr);
  EXPECT_EQ(pattern_from_name("grbg"), BayerPattern::Grbg);
  EXPECT_EQ(pattern_from_name("gbrg"), BayerPattern::Gbrg);
  EXPECT_EQ(pattern_from_name("rgbg"), std::nullopt);
  EXPECT_EQ(pattern_from_name("RGGB"), std::nullopt);  // callers lower-case first
}

TEST(Bayer, SameBytesAtOneThreadAndAtAll) {
  const Gray g = random_mosaic(1920, 1080, 8);
  // Rows go in items of 2^15 pixels: 17 rows of 1920.
  mivra::testing::expect_thread_invariant(1080, (1 << 15) / 1920, [&] { return demosaic(g, BayerPattern::Gbrg); });
  // Thread invariance alone would accept output that is consistently wrong, so the bytes are also
  // compared with the definition.
  const Rgb many = demosaic(g, BayerPattern::Gbrg);
  const Bytes want = reference(g, BayerPattern::Gbrg);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), many.as_slice().begin()));
}

}  // namespace
}  // namespace mivra::imgproc::color::bayer
