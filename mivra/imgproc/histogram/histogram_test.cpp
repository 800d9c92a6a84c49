/*
 * Checks histogram counting, binning and equalisation against simple recomputations of the same
 * results. Images come from a seeded generator, so a failure can be repeated. The parallel and
 * per-target paths must give the same bytes as their plain counterparts.
 */
#include "mivra/imgproc/histogram/histogram.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::histogram {
namespace {

using image::Image;

// Pixel values lie in 0..modulo - 1, so a small modulo gives an image that uses only part of the
// byte range. The modulo must be positive.
Image<std::uint8_t, 1> noise(std::size_t w, std::size_t h, std::uint32_t seed, int modulo = 256) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(w * h);
  for (auto& v : data) v = static_cast<std::uint8_t>(rng() % modulo);
  return Image<std::uint8_t, 1>::new_({w, h}, std::move(data)).value();
}

TEST(Histogram, BinsFollowTheF32Rule) {
  const auto src = noise(70, 37, 1);
  // With 256 bins the bin width is 1, so this holds one count per byte value, from which the loop
  // below derives the expectation for each other bin count.
  std::vector<std::uint64_t> counts(256, 0);
  ASSERT_TRUE(compute_histogram(src, counts, 256).has_value());
  for (std::size_t bins = 1; bins <= 256; ++bins) {
    std::vector<std::uint64_t> want(bins, 0), got(bins, 0);
    const float width = 256.0f / static_cast<float>(bins);
    for (std::size_t v = 0; v < 256; ++v) want[static_cast<std::size_t>(static_cast<float>(v) / width)] += counts[v];
    ASSERT_TRUE(compute_histogram(src, got, bins).has_value());
    ASSERT_EQ(got, want) << bins;
  }
  std::vector<std::uint64_t> three(3, 0);
  // Three bins are 85.33 wide: 85 / 85.33 is just under 1 and falls into bin 0, while 86 / 85.33
  // is just over 1 and falls into bin 1.
  const auto two = Image<std::uint8_t, 1>::new_({2, 1}, {85, 86}).value();
  ASSERT_TRUE(compute_histogram(two, three, 3).has_value());
  EXPECT_EQ(three, (std::vector<std::uint64_t>{1, 1, 0}));
}

TEST(Histogram, BinErrors) {
  const auto src = noise(4, 4, 2);
  std::vector<std::uint64_t> none, many(257, 0), four(4, 0);
  EXPECT_EQ(compute_histogram(src, none, 0).error().message(), "Invalid number of bins 0");
  EXPECT_EQ(compute_histogram(src, many, 257).error().message(), "Invalid number of bins 257");
  // Five bins are in range, but the span has four counters. The message names the requested bin
  // count, not the span's size.
  EXPECT_EQ(compute_histogram(src, four, 5).error().message(), "Invalid number of bins 5");
}

TEST(Histogram, CountBytesAndEqualisationAtAnyThreadCount) {
  // 1000003 is 3 more than a multiple of 8, so the byte loop after the 8-byte words runs too. The
  // values stop at 250, and counts 251 to 255 must stay zero.
  std::vector<std::uint8_t> bytes(1000003);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
  std::uint64_t counts[256] = {};
  count_bytes(bytes.data(), bytes.size(), counts);
  for (std::size_t v = 0; v < 256; ++v) {
    std::uint64_t want = 0;
    for (std::uint8_t b : bytes) want += b == v;
    ASSERT_EQ(counts[v], want);
  }
  const auto src = noise(513, 301, 3, 90);
  // The counts run over chunks of 16 rows, the mapping over items of 2^16
  // pixels: 513 x 301 makes several of both.
  testing::expect_thread_invariant(513 * 301, std::size_t{1} << 16, [&] {
    auto out = Image<std::uint8_t, 1>::from_size_val(src.size(), 0).value();
    EXPECT_TRUE(equalize_hist(src, out).has_value());
    return out;
  });
  // The swapped sides give the same pixel count, so only a comparison of width and height can
  // reject this image.
  auto wrong = Image<std::uint8_t, 1>::from_size_val({301, 513}, 0).value();
  EXPECT_EQ(equalize_hist(src, wrong).error().message(), "Invalid image size (513, 301) mismatch (301, 513)");
}

TEST(Histogram, TableMappingMatchesScalarOnEveryTarget) {
  const std::vector<std::uint8_t> table = testing::random_bytes(256, 4);
  const std::vector<std::uint8_t> bytes = testing::random_bytes(4099, 5);
  testing::for_each_simd_target([&] {
    for (const std::size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 4099}) {
      // One extra byte of 0xA5 follows the n results and would reveal a write past the end. The
      // lengths lie around 8, the scalar loop's step, and around 64, the bytes in an AVX-512
      // register.
      std::vector<std::uint8_t> got(n + 1, 0xA5), want(n + 1, 0xA5);
      apply_table(table.data(), bytes.data(), got.data(), n);
      apply_table_scalar(table.data(), bytes.data(), want.data(), n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(want[i], table[bytes[i]]) << i;
      ASSERT_EQ(got, want) << n;  // the byte past the end stays untouched too
    }
  });
}

}  // namespace
}  // namespace mivra::imgproc::histogram
