/*
 * Compares crops with a plain byte-by-byte copy of the same window. The crop_image tests cover the
 * edges of the bounds check and sizes on both sides of the parallel threshold. The crop_bytes
 * tests use one hand-computed window and one that crop_image also copies. Sources come from fixed
 * seeds, so a failing case repeats.
 */
#include "mivra/imgproc/crop/crop.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::crop {
namespace {

using Rgb = image::Image<std::uint8_t, 3>;

Rgb random_rgb(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(w * h * 3);
  for (auto& v : px) v = static_cast<std::uint8_t>(rng());
  return Rgb::new_({w, h}, std::move(px)).value();
}

// The window copied pixel by pixel.
std::vector<std::uint8_t> window(const Rgb& src, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> out;
  for (std::size_t r = 0; r < h; ++r) {
    // Columns count pixels but rows are indexed in bytes, hence 3 * x; a window of zero width or
    // height yields an empty vector.
    for (std::size_t b = 0; b < 3 * w; ++b) out.push_back(src.row(y + r)[3 * x + b]);
  }
  return out;
}

TEST(Crop, BoundsCheck) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t x, y, w, h;
    bool ok;
    std::size_t ex, ey;  // the reported corner when not ok
  };
  // The last two rows catch a check that adds without care: kMax - 1 + 5 would wrap to 3 and kMax
  // + 1 to 0, both apparently inside the 10 x 8 source.
  const Case cases[] = {
      {0, 0, 10, 8, true, 0, 0},          // the whole source
      {4, 2, 6, 6, true, 0, 0},           // touching the right and bottom edges
      {5, 2, 6, 6, false, 11, 8},         // one column too many
      {4, 3, 6, 6, false, 10, 9},         // one row too many
      {10, 0, 0, 8, true, 0, 0},          // empty window at the edge
      {11, 0, 0, 3, false, 11, 3},        // empty window beyond the edge
      {kMax - 1, 0, 5, 1, false, kMax, 1},  // x + width overflows
      {0, kMax, 1, 1, false, 1, kMax},
  };
  const auto src = random_rgb(10, 8, 1);
  for (const Case& c : cases) {
    // The fill value 7 shows below whether a refused crop wrote anything.
    auto dst = Rgb::from_size_val({c.w, c.h}, 7).value();
    auto r = crop_image(src, dst, c.x, c.y);
    ASSERT_EQ(r.has_value(), c.ok) << c.x << " " << c.y << " " << c.w << " " << c.h;
    if (c.ok) {
      EXPECT_EQ(std::vector<std::uint8_t>(dst.as_slice().begin(), dst.as_slice().end()),
                window(src, c.x, c.y, c.w, c.h));
    } else {
      EXPECT_EQ(r.error(), image::ImageError::pixel_out_of_bounds(c.ex, c.ey, 10, 8));
      EXPECT_EQ(std::vector<std::uint8_t>(dst.as_slice().begin(), dst.as_slice().end()),
                std::vector<std::uint8_t>(dst.numel(), 7));
    }
  }
  EXPECT_EQ(check_crop_bounds({10, 8}, 5, 2, {6, 6}).error().message(),
            "Pixel coordinate (11, 8) is out of bounds (10, 8)");
}

TEST(Crop, ParallelAndSerialSizesGiveTheWindow) {
  // 1024 x 86 x 3 bytes is just above 2^18 (parallel), 1024 x 85 x 3 below.
  const auto src = random_rgb(1100, 400, 2);
  const auto crop = [&](std::size_t h) {
    auto dst = Rgb::from_size_val({1024, h}, 0).value();
    EXPECT_TRUE(crop_image(src, dst, 37, 29));
    return std::vector<std::uint8_t>(dst.as_slice().begin(), dst.as_slice().end());
  };
  // With 16 rows per item, 86 rows end in a partial item of 6 rows and 342 in another of 6, so the
  // last rows of the parallel loop are compared too.
  for (std::size_t h : {85u, 86u, 342u}) EXPECT_EQ(crop(h), window(src, 37, 29, 1024, h)) << h;
  testing::expect_thread_invariant(1024 * 86 * 3, (std::size_t{1} << 18) - 1, [&] { return crop(86); });
}

TEST(CropBytes, WindowOfTwoBytePixels) {
  // 2 x 3 image of 2-byte pixels numbered 0..5; the 2 x 1 window at (1, 1).
  std::vector<std::uint8_t> src;
  for (std::uint8_t p = 0; p < 6; ++p) {
    src.push_back(p);
    src.push_back(static_cast<std::uint8_t>(100 + p));
  }
  std::vector<std::uint8_t> window(4);
  // Row 1 starts at pixel 3, so the window starts at pixel 4, byte 8, and takes four bytes.
  crop_bytes(src, window, 3, 1, 1, 2, 1, 2);
  EXPECT_EQ(window, (std::vector<std::uint8_t>{4, 104, 5, 105}));
}

TEST(CropBytes, ThreeBytePixelsMatchCropImage) {
  const auto src = testing::random_image<std::uint8_t, 3>(37, 21, 5);
  auto want = Rgb::from_size_val({11, 9}, 0).value();
  // This must succeed before crop_bytes runs, because crop_bytes relies on its caller for the
  // bounds; here 20 + 11 <= 37 and 7 + 9 <= 21.
  ASSERT_TRUE(crop_image(src, want, 20, 7));
  std::vector<std::uint8_t> got(11 * 9 * 3);
  crop_bytes(src.as_slice(), got, 37, 20, 7, 11, 9, 3);
  testing::expect_same_bytes(got, std::vector<std::uint8_t>(want.as_slice().begin(), want.as_slice().end()), 3);
}

}  // namespace
}  // namespace mivra::imgproc::crop
