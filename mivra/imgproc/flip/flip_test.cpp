/*
 * Checks that flips and quarter turns put pixels at their mirrored or turned places, using index
 * formulas, hand-numbered pixels and the scalar row kernel as references. Row widths cluster
 * around 16, the step of the vector loop, so rows with no full step, with whole steps only and
 * with a remainder all occur. Size errors, images of no bytes and the thread count have tests of
 * their own.
 */
#include "mivra/imgproc/flip/flip.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "mivra/imgproc/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::flip {
namespace {

using Rgb = image::Image<std::uint8_t, 3>;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const Rgb& img) { return {img.as_slice().begin(), img.as_slice().end()}; }

TEST(Flip, ReverseOrderAndRoundTrip) {
  // Width 25 is one vector step and 9 leftover pixels, 16 is exactly one step, and 33 is two steps
  // and one pixel. With a zero width or height the pixel loops check nothing, but the calls must
  // still succeed.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{25, 3}, {1, 1}, {16, 17}, {33, 40}, {0, 5}, {7, 0}}) {
    const auto src = testing::random_image<std::uint8_t, 3>(w, h, static_cast<std::uint32_t>(w * 100 + h));
    auto hf = Rgb::from_size_val({w, h}, 0).value(), vf = Rgb::from_size_val({w, h}, 0).value();
    ASSERT_TRUE(horizontal_flip(src, hf));
    ASSERT_TRUE(vertical_flip(src, vf));
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          ASSERT_EQ(hf.row(y)[3 * (w - 1 - x) + c], src.row(y)[3 * x + c]);
          ASSERT_EQ(vf.row(h - 1 - y)[3 * x + c], src.row(y)[3 * x + c]);
        }
      }
    }
    auto back = Rgb::from_size_val({w, h}, 0).value();
    ASSERT_TRUE(horizontal_flip(hf, back));
    EXPECT_EQ(bytes(back), bytes(src));
    ASSERT_TRUE(vertical_flip(vf, back));
    EXPECT_EQ(bytes(back), bytes(src));
  }
}

TEST(Flip, SizeMismatch) {
  const auto src = testing::random_image<std::uint8_t, 3>(4, 3, 1);
  // 3 x 4 holds as many pixels as 4 x 3, so comparing byte counts alone would miss the mismatch.
  // The fill value 9 shows at the end that neither failed call wrote to dst.
  auto dst = Rgb::from_size_val({3, 4}, 9).value();
  const auto want = image::ImageError::invalid_image_size(4, 3, 3, 4);
  EXPECT_EQ(horizontal_flip(src, dst).error(), want);
  EXPECT_EQ(vertical_flip(src, dst).error(), want);
  EXPECT_EQ(bytes(dst), Bytes(36, 9));
}

TEST(Flip, VectorRowKernelEqualsScalar) {
  testing::for_each_simd_target([] {
    for (std::size_t n : {0u, 1u, 8u, 15u, 16u, 17u, 24u, 25u, 31u, 32u, 33u, 1001u}) {
      const auto src = testing::random_image<std::uint8_t, 3>(n, 1, static_cast<std::uint32_t>(n));
      // The different fills 1 and 2 keep a byte that both kernels leave unwritten from comparing
      // equal.
      Bytes a(3 * n, 1), b(3 * n, 2);
      hflip_rgb_u8(src.as_ptr(), a.data(), n);
      hflip_rgb_u8_scalar(src.as_ptr(), b.data(), n);
      ASSERT_EQ(a, b) << n;
    }
  });
}

TEST(FlipBytes, QuarterTurnsAndFlipsOfTwoBytePixels) {
  // 2 x 3 image of 2-byte pixels numbered 0..5.
  Bytes src;
  for (std::uint8_t p = 0; p < 6; ++p) {
    src.push_back(p);
    src.push_back(static_cast<std::uint8_t>(100 + p));
  }
  Bytes dst(src.size());
  rot90_bytes(src, dst, 2, 3, 2, 1);  // counter-clockwise: 3 x 2 result, first row = last column
  EXPECT_EQ((Bytes{dst[0], dst[2], dst[4], dst[6], dst[8], dst[10]}), (Bytes{2, 5, 1, 4, 0, 3}));
  rot90_bytes(src, dst, 2, 3, 2, 3);
  // The even bytes hold the pixel numbers. Clockwise, the first column read from the bottom up, 3
  // then 0, becomes the first result row.
  EXPECT_EQ((Bytes{dst[0], dst[2], dst[4], dst[6], dst[8], dst[10]}), (Bytes{3, 0, 4, 1, 5, 2}));
  rot90_bytes(src, dst, 2, 3, 2, 2);
  EXPECT_EQ((Bytes{dst[0], dst[1], dst[10], dst[11]}), (Bytes{5, 105, 0, 100}));
  flip_bytes(src, dst, 2, 3, 2, false);
  // The rows become 2 1 0 and 5 4 3. Byte 1 must be 102, not 2, because the two bytes of a pixel
  // keep their order.
  EXPECT_EQ((Bytes{dst[0], dst[1], dst[4], dst[6]}), (Bytes{2, 102, 0, 5}));
  flip_bytes(src, dst, 2, 3, 2, true);
  EXPECT_EQ((Bytes{dst[0], dst[6]}), (Bytes{3, 0}));
}

TEST(FlipBytes, HorizontalFlipOfEveryPixelSizeReversesPixels) {
  // Three-byte rows take the vector row kernel; the others the per-pixel copy.
  testing::for_each_simd_target([] {
    for (std::size_t pixel_bytes : {1u, 2u, 3u, 4u, 6u}) {
      for (std::size_t w : {1u, 15u, 16u, 17u, 33u, 101u}) {
        const std::size_t h = 3;
        const Bytes src = testing::random_bytes(h * w * pixel_bytes, static_cast<std::uint32_t>(w + pixel_bytes));
        Bytes got(src.size()), want(src.size());
        for (std::size_t r = 0; r < h; ++r) {
          for (std::size_t j = 0; j < w; ++j) {
            for (std::size_t b = 0; b < pixel_bytes; ++b) {
              // Only the pixel index is mirrored; b is the same on both sides. With w = 15, pixel
              // 0 of row 1 goes to pixel 29.
              want[(r * w + (w - 1 - j)) * pixel_bytes + b] = src[(r * w + j) * pixel_bytes + b];
            }
          }
        }
        flip_bytes(src, got, h, w, pixel_bytes, false);
        SCOPED_TRACE(::testing::Message() << pixel_bytes << "-byte pixels, width " << w);
        testing::expect_same_bytes(got, want, pixel_bytes);
      }
    }
  });
}

TEST(FlipBytes, ImagesOfNoBytesReturnAtOnce) {
  // 2^40 empty rows, or 2^20 x 2^20 pixels of no bytes: a loop over rows or
  // pixels would not end within the test's time.
  const std::size_t big = std::size_t{1} << 40, side = std::size_t{1} << 20;
  // An empty buffer matches the sizes, since each product of height, width and pixel size below is
  // zero.
  Bytes none;
  for (const bool vertical : {false, true}) {
    flip_bytes(none, none, big, 0, 4, vertical);
    flip_bytes(none, none, side, side, 0, vertical);
  }
  for (int k = 0; k < 4; ++k) {
    rot90_bytes(none, none, big, 0, 3, k);
    rot90_bytes(none, none, side, side, 0, k);
  }
}

TEST(Flip, ThreadCountIndependent) {
  const auto src = testing::random_image<std::uint8_t, 3>(301, 203, 3);
  for (auto flip : {horizontal_flip, vertical_flip}) {
    testing::expect_thread_invariant(203, kRowsPerItem, [&] {
      // Each run fills and returns its own image, so no result can carry over from a run at
      // another thread count.
      auto out = Rgb::from_size_val({301, 203}, 0).value();
      EXPECT_TRUE(flip(src, out));
      return out;
    });
  }
}

}  // namespace
}  // namespace mivra::imgproc::flip
