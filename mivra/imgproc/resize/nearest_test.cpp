/*
 * Checks the top-left index rule on tiny images and shows where it parts from the pixel-centre
 * rule.
 */
#include "mivra/imgproc/resize/nearest.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mivra::imgproc::resize {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(NearestTopLeft, SourceIndexIsTheFlooredScaledIndex) {
  const Bytes row = {0, 1, 2, 3};  // 1 x 4, 1-byte pixels
  Bytes three(3), eight(8), tall(8);
  resize_nearest_top_left(row, three, 1, 4, 1, 3, 1);
  EXPECT_EQ(three, (Bytes{0, 1, 2}));
  // Enlarging: x = 7 gives 7 * 4 / 8 = 3.5, floored to 3, and each source pixel appears twice.
  resize_nearest_top_left(row, eight, 1, 4, 1, 8, 1);
  EXPECT_EQ(eight, (Bytes{0, 0, 1, 1, 2, 2, 3, 3}));
  // The same values as 4 rows of one pixel, so every second output row goes through the
  // repeated-row copy.
  resize_nearest_top_left(row, tall, 4, 1, 8, 1, 1);
  EXPECT_EQ(tall, (Bytes{0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST(NearestTopLeft, DiffersFromThePixelCentreRule) {
  // 4 -> 3 columns: the top-left rule takes 0, 1, 2 (x * 4 / 3), the
  // pixel-centre rule 0, 2, 3 (floor((x + 0.5) * 4 / 3)).
  Bytes src;
  // Three equal bytes per pixel, so a column offset not scaled to bytes would show.
  for (std::uint8_t v = 0; v < 4; ++v) src.insert(src.end(), {v, v, v});
  Bytes top_left(9), centre(9);
  resize_nearest_top_left(src, top_left, 1, 4, 1, 3, 3);
  resize_nearest_u8<3>(src.data(), 4, 1, centre.data(), 3, 1);
  EXPECT_EQ(top_left, (Bytes{0, 0, 0, 1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(centre, (Bytes{0, 0, 0, 2, 2, 2, 3, 3, 3}));
}

}  // namespace
}  // namespace mivra::imgproc::resize
