/*
 * Tests the median blur by using the generic loop as the reference and demanding equal bytes from
 * the faster routes. The shared helper builds one seeded image, computes the expected result once,
 * then compares the sorted-row driver with both kernel tables on each SIMD target, and finally the
 * public function. The remaining tests fix what that comparison can't show by itself: a
 * hand-computed border case, separation of channels, independence from the thread count, and the
 * exact error messages.
 */
#include "mivra/imgproc/filter/median.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/filter/median_rows.hpp"
#include "mivra/imgproc/filter/test_util.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::filter {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::blank;
using testing::for_each_simd_target;
using testing::pixels;
using testing::random_image;

template <std::size_t C>
void check_against_generic(std::size_t w, std::size_t h, std::size_t k, std::uint32_t seed, bool few_levels) {
  auto src = random_image<std::uint8_t, C>(w, h, seed);
  // Reducing each byte to 0, 100 or 200 (for example 140 % 3 = 2 gives 200) fills the windows with
  // equal values, so the sorts and selections must cope with duplicates.
  if (few_levels) {  // many ties
    for (auto& v : src.as_slice_mut()) v = static_cast<std::uint8_t>(v % 3 * 100);
  }
  auto expected = blank<C>(src.size());
  detail::median_generic_rows(src.as_slice().data(), expected.as_slice_mut().data(), w, h, C, k, 0, h);
  for_each_simd_target([&](const char* target) {
    // Running the scalar table beside the vector one tells a fault in the shared row driver, which
    // breaks both, from one in the vector kernels alone.
    for (const auto* kernels : {&detail::kScalarMedianKernels, &detail::kVectorMedianKernels}) {
      auto dst = blank<C>(src.size());
      detail::median_sorted_rows(src.as_slice().data(), dst.as_slice_mut().data(), w, h, C, k, 0, h, *kernels);
      EXPECT_EQ(pixels(dst), pixels(expected)) << target << " " << w << "x" << h << "x" << C << " k " << k;
    }
  });
  auto pub = blank<C>(src.size());
  ASSERT_TRUE(median_blur(src, pub, k).has_value());
  EXPECT_EQ(pixels(pub), pixels(expected));
}

TEST(MedianBlur, EqualsTheGenericLoopOnEveryTarget) {
  for (std::size_t k : {3u, 5u}) {
    // Widths around the vector widths (a k = 3 row fills vectors from n >=
    // lanes + 2 channels bytes, the last one overlapping), heights across
    // the bands of 16 rows with even and odd ends.
    for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 2}, {13, 3},
                               {17, 3}, {18, 4}, {23, 4}, {24, 4}, {33, 7}, {34, 7}, {47, 6}, {48, 6}, {65, 5},
                               {66, 33}, {130, 3}, {200, 37}}) {
      check_against_generic<1>(w, h, k, static_cast<std::uint32_t>(w * 17 + h + k), false);
      check_against_generic<3>(w, h, k, static_cast<std::uint32_t>(w * 19 + h + k), false);
      check_against_generic<1>(w, h, k, static_cast<std::uint32_t>(w * 23 + h + k), true);
    }
  }
}

TEST(MedianBlur, OneRowUsesItsOwnRowAboveAndBelow) {
  // With a single row, all three window rows are the same, so each result is the median of three
  // horizontal neighbours, with the end pixels repeated. Pixel 0 sees 9, 9, 1 and gives 9; pixel 3
  // sees 5, 200, 7 and gives 7.
  const Bytes row = {9, 1, 5, 200, 7, 7, 0};
  auto src = image::Image<std::uint8_t, 1>::new_({7, 1}, row).value();
  auto dst = blank<1>(src.size());
  ASSERT_TRUE(median_blur(src, dst, 3).has_value());
  EXPECT_EQ(pixels(dst), (Bytes{9, 5, 5, 7, 7, 7, 0}));
}

TEST(MedianBlur, ChannelsStayApartAndThreadsDoNotMatter) {
  auto src = random_image<std::uint8_t, 3>(301, 211, 8);
  auto s = src.as_slice_mut();
  // The middle channel is constant, so its median must stay 77; any other value there means bytes
  // of a random channel leaked in.
  for (std::size_t i = 1; i < s.size(); i += 3) s[i] = 77;
  for (std::size_t k : {3u, 5u}) {
    const auto median = [&] {
      auto out = blank<3>(src.size());
      // EXPECT, not ASSERT: the lambda returns an image, and ASSERT needs a function returning
      // void.
      EXPECT_TRUE(median_blur(src, out, k).has_value());
      return out;
    };
    // Row chunks of at least 16 rows.
    testing::expect_thread_invariant(211, 16, median);
    const auto all = median();
    const auto d = all.as_slice();
    for (std::size_t i = 1; i < d.size(); i += 3) ASSERT_EQ(d[i], 77);
  }
}

TEST(MedianBlur, Errors) {
  auto src = random_image<std::uint8_t, 1>(6, 4, 1);
  auto dst = blank<1>(src.size());
  for (std::size_t k : {0u, 1u, 4u, 7u}) {
    const auto r = median_blur(src, dst, k);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid kernel length " + std::to_string(k) + " and " + std::to_string(k));
  }
  // The kernel length is valid here, so only the height difference can cause the error.
  auto wrong = blank<1>({6, 5});
  EXPECT_EQ(median_blur(src, wrong, 3).error().message(), "Invalid image size (6, 4) mismatch (6, 5)");
  auto e1 = blank<1>({0, 3}), e2 = blank<1>({0, 3});
  EXPECT_TRUE(median_blur(e1, e2, 5).has_value());
}

}  // namespace
}  // namespace mivra::imgproc::filter
