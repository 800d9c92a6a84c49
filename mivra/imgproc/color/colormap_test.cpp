/*
 * Checks the colormap code against fixed colours, against the planar tables read directly, and
 * across thread counts. The helpers build seeded gray images, run apply_colormap into a zeroed
 * image and read back one pixel, so most tests reduce to comparing triples. Name parsing and the
 * size check have tests of their own.
 */
#include "mivra/imgproc/color/colormap.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::colormap {
namespace {

using Gray = image::Image<std::uint8_t, 1>;
using Rgb = image::Image<std::uint8_t, 3>;
using Px = std::array<std::uint8_t, 3>;

// The fixed seed makes a failure repeatable; value() throws if the image cannot be built.
Gray random_gray(std::size_t w, std::size_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(w * h);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return Gray::new_({w, h}, b).value();
}

// EXPECT_TRUE does not stop the test, so after a failed call the caller compares against whatever
// out holds, initially zeros.
Rgb colour(const Gray& g, Colormap map) {
  Rgb out = Rgb::from_size_val(g.size(), 0).value();
  EXPECT_TRUE(apply_colormap(g, out, map).has_value());
  return out;
}

Px at(const Rgb& img, std::size_t i) { return {img.as_slice()[3 * i], img.as_slice()[3 * i + 1], img.as_slice()[3 * i + 2]}; }

TEST(Colormap, AnchorRows) {
  struct Case {
    Colormap map;
    Px v0, v128, v255;
  };
  // Inputs 0, 128 and 255 touch both ends and the middle of each plane. Triples with unequal
  // channels, such as Jet's (0, 0, 128), expose swapped planes.
  const Case cases[] = {
      {Colormap::Autumn, {255, 0, 0}, {255, 128, 0}, {255, 255, 0}},
      {Colormap::Jet, {0, 0, 128}, {130, 255, 126}, {128, 0, 0}},
      {Colormap::Hsv, {255, 0, 0}, {0, 247, 250}, {255, 0, 0}},
      {Colormap::Parula, {53, 42, 135}, {57, 185, 157}, {249, 251, 14}},
      {Colormap::Twilight, {226, 217, 226}, {48, 20, 54}, {226, 217, 226}},
      {Colormap::Turbo, {48, 18, 59}, {164, 252, 60}, {122, 4, 3}},
      {Colormap::Deepgreen, {0, 0, 0}, {0, 128, 64}, {255, 255, 255}},
      // Values above Turbo select the deepgreen table.
      {static_cast<Colormap>(200), {0, 0, 0}, {0, 128, 64}, {255, 255, 255}},
  };
  // With three pixels in one run, the first two take the packed 4-byte store and the last takes
  // the scalar path, so both are checked.
  const Gray g = Gray::new_({3, 1}, {0, 128, 255}).value();
  for (const auto& c : cases) {
    const Rgb out = colour(g, c.map);
    EXPECT_EQ(at(out, 0), c.v0);
    EXPECT_EQ(at(out, 1), c.v128);
    EXPECT_EQ(at(out, 2), c.v255);
  }
}

TEST(Colormap, NamesFoldAsciiCaseOnly) {
  struct Case {
    std::string_view text;
    std::optional<Colormap> map;
  };
  // " jet" and "jet2" show that nothing is trimmed and no prefix is accepted. The empty text fails
  // because every table name has a different length.
  const Case cases[] = {
      {"jet", Colormap::Jet},  {"JET", Colormap::Jet},           {"Jet", Colormap::Jet},
      {" jet", std::nullopt},  {"jet2", std::nullopt},           {"", std::nullopt},
      {"DeepGreen", Colormap::Deepgreen}, {"twilight_shifted", std::nullopt},
      {"\xc4\xb0nferno", std::nullopt},  // a non-ASCII capital does not fold
  };
  for (const auto& c : cases) EXPECT_EQ(parse_colormap(c.text), c.map) << c.text;
  // Since the first match wins, this also fails if a name is duplicated under another map or
  // contains a capital letter.
  for (const auto& e : kColormapNames) EXPECT_EQ(parse_colormap(e.name), e.map);
}

TEST(Colormap, EveryMapAndWidthMatchesThePlanarDefinition) {
  // Even at width 1001 an item may hold 65 rows, so the three rows fit in one item, and the widths
  // mainly vary the run length.
  for (std::size_t w : {1u, 2u, 15u, 16u, 17u, 33u, 1001u}) {
    const Gray g = random_gray(w, 3, static_cast<unsigned>(w));
    for (const auto& e : kColormapNames) {
      const Rgb out = colour(g, e.map);
      for (std::size_t i = 0; i < w * 3; ++i) {
        const std::uint8_t v = g.as_slice()[i];
        // The expected bytes come straight from the table, independent of both kernels. The outer
        // parentheses keep the commas in the braces from splitting the macro argument.
        ASSERT_EQ(at(out, i), (Px{(*e.table)[v], (*e.table)[256 + v], (*e.table)[512 + v]})) << e.name << " " << w;
      }
    }
  }
}

TEST(Colormap, SizeMismatchWritesNothing) {
  const Gray g = random_gray(640, 480, 1);
  // The fill value 9 acts as a marker: any write before the size check would disturb it.
  Rgb out = Rgb::from_size_val({320, 240}, 9).value();
  const auto r = apply_colormap(g, out, Colormap::Jet);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), image::ImageError::invalid_image_size(640, 480, 320, 240));
  for (auto v : out.as_slice()) ASSERT_EQ(v, 9);
  // Five rows of width zero must succeed through the early return that precedes the division by
  // width.
  Gray empty = Gray::from_size_val({0, 5}, 0).value();
  Rgb eout = Rgb::from_size_val({0, 5}, 0).value();
  EXPECT_TRUE(apply_colormap(empty, eout, Colormap::Bone).has_value());
}

TEST(Colormap, SameBytesAtOneThreadAndAtAll) {
  const Gray g = random_gray(1921, 1080, 4);
  // Rows go in items of 2^16 pixels: 34 rows of 1921.
  mivra::testing::expect_thread_invariant(1080, (1 << 16) / 1921, [&] { return colour(g, Colormap::Viridis); });
  const Rgb many = colour(g, Colormap::Viridis);
  Rgb ref = Rgb::from_size_val(g.size(), 0).value();
  // The reference is one scalar pass over the whole image, so an error at a row group boundary
  // would show up as a difference.
  kernels::apply_lut_scalar(g.as_slice().data(), ref.as_slice_mut().data(), g.numel(), VIRIDIS_LUT);
  EXPECT_TRUE(std::equal(many.as_slice().begin(), many.as_slice().end(), ref.as_slice().begin()));
}

}  // namespace
}  // namespace mivra::imgproc::color::colormap
