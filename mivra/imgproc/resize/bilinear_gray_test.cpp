/*
 * Checks that the one-channel resize gives the same bytes as a reference image built with the
 * scalar row function. The reference is computed once per size, then compared with a fresh output
 * buffer on each vector target.
 */
#include "mivra/imgproc/resize/bilinear_gray.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mivra/imgproc/resize/bilinear.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::resize {
namespace {

// The one-channel route against the general row loop, on every vector target.
TEST(BilinearGray, EqualsTheGeneralRowOnEveryTarget) {
  // Each entry is source width, source height, destination width, destination height. They cover
  // reduction, enlargement from 2x2, an unchanged size, a mixed case and a single output pixel.
  const std::size_t sizes[][4] = {{1280, 720, 1067, 600}, {7, 5, 3, 2},  {2, 2, 9, 13},
                                  {100, 37, 100, 37},     {33, 19, 64, 8}, {4, 3, 1, 1}};
  // The fixed seed repeats the same pixels on every run, so a mismatch can be reproduced.
  std::mt19937 rng(1);
  for (const auto& s : sizes) {
    std::vector<std::uint8_t> src(s[0] * s[1]);
    for (auto& v : src) v = static_cast<std::uint8_t>(rng());
    // The general loop with one channel (its scalar row).
    const BilinearColumns cols = make_bilinear_columns(s[0], s[2], 1);
    const BilinearAxisTable rows = bilinear_axis_lut(s[1], s[3]);
    std::vector<std::uint8_t> want(s[2] * s[3]);
    for (std::size_t y = 0; y < s[3]; ++y) {
      const auto iy = static_cast<std::size_t>(rows.index[y]);
      bilinear_row_scalar(cols, src.data() + iy * s[0], src.data() + std::min(iy + 1, s[1] - 1) * s[0],
                          rows.weight_next[y], want.data() + y * s[2]);
    }
    testing::for_each_simd_target([&] {
      std::vector<std::uint8_t> got(want.size(), 0);
      resize_bilinear_u8_nch<1>(src.data(), s[0], s[1], got.data(), s[2], s[3]);
      EXPECT_EQ(got, want) << s[0] << "x" << s[1];
    });
  }
}

}  // namespace
}  // namespace mivra::imgproc::resize
