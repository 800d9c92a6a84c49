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
      Bytes a(3 * n, 1), b(3 * n, 2);
      hflip_rgb_u8(src.as_ptr(), a.data(), n);
      hflip_rgb_u8_scalar(src.as_ptr(), b.data(), n);
      ASSERT_EQ(a, b) << n;
    }
  });
}

TEST(Flip, ThreadCountIndependent) {
  const auto src = testing::random_image<std::uint8_t, 3>(301, 203, 3);
  for (auto flip : {horizontal_flip, vertical_flip}) {
    testing::expect_thread_invariant(203, kRowsPerItem, [&] {
      auto out = Rgb::from_size_val({301, 203}, 0).value();
      EXPECT_TRUE(flip(src, out));
      return out;
    });
  }
}

}  // namespace
}  // namespace mivra::imgproc::flip
