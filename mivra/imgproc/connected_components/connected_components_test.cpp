/*
 * Checks the run-based labelling against a plain flood fill that shares no code with it. Seeded
 * random images go through both, and the labels as well as the returned count must agree. Most
 * checks call label_striped directly, because it lets them choose the stripe count, the row kernel
 * and the limits; the public function is used for mismatched sizes, empty images and the
 * thread-count check.
 */
#include "mivra/imgproc/connected_components/connected_components.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/connected_components/connected_components_rows.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::connected_components {
namespace {

using image::Image;

// The density is the percentage of non-zero pixels. Their values spread over 1..255, so a kernel
// that tested a single bit instead of comparing with zero would fail. The generator is reduced
// with % rather than through a standard distribution, whose results differ between library
// implementations, so a seed gives the same image everywhere.
Image<std::uint8_t, 1> blobs(std::size_t w, std::size_t h, std::uint32_t seed, int density) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(w * h);
  for (auto& v : data) v = static_cast<int>(rng() % 100) < density ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
  return Image<std::uint8_t, 1>::new_({w, h}, std::move(data)).value();
}

// Flood-fill labelling in raster order of first pixels.
std::vector<std::int32_t> reference(const Image<std::uint8_t, 1>& src, bool eight, std::uint32_t& n) {
  const std::size_t w = src.width(), h = src.height();
  std::vector<std::int32_t> lab(w * h, 0);
  std::int32_t next = 0;
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < w * h; ++i) {
    if (src.as_slice()[i] == 0 || lab[i] != 0) continue;
    // A pixel is labelled when it is pushed, not when it is popped, so it enters the stack once.
    // The outer scan runs in raster order, which makes the label follow the component's first
    // pixel.
    lab[i] = ++next;
    stack.push_back(i);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      // Signed coordinates let a neighbour of row or column 0 become -1 and be rejected below
      // instead of wrapping to a huge index.
      const auto y = static_cast<std::ptrdiff_t>(p / w), x = static_cast<std::ptrdiff_t>(p % w);
      for (std::ptrdiff_t dy = -1; dy <= 1; ++dy)
        for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
          // With 4-connectivity the diagonal neighbours, where both offsets are non-zero, are left
          // out.
          if ((dx == 0 && dy == 0) || (!eight && dx != 0 && dy != 0)) continue;
          const std::ptrdiff_t yy = y + dy, xx = x + dx;
          if (yy < 0 || xx < 0 || yy >= static_cast<std::ptrdiff_t>(h) || xx >= static_cast<std::ptrdiff_t>(w)) continue;
          const std::size_t q = static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx);
          if (src.as_slice()[q] != 0 && lab[q] == 0) {
            lab[q] = next;
            stack.push_back(q);
          }
        }
    }
  }
  // Counts the background too, as label_striped does: an image of zeros gives 1.
  n = static_cast<std::uint32_t>(next) + 1;
  return lab;
}

TEST(ConnectedComponents, NonzeroBitsVectorMatchesScalarOnEveryTarget) {
  const auto src = blobs(1000, 1, 11, 50);
  testing::for_each_simd_target([&] {
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 999}) {
      // The kernels write (n + 7) / 8 bytes, so at least one 0xEE byte remains at the end and a
      // write past the mask shows up. For n = 9, two of the three bytes are written.
      std::vector<std::uint8_t> got(n / 8 + 2, 0xEE), want(n / 8 + 2, 0xEE);
      // Starting one pixel in shifts the loads off the buffer's start; n = 999 then ends exactly
      // at the last of the 1000 pixels.
      detail::nonzero_bits_vector(src.as_slice().data() + 1, got.data(), n);
      detail::nonzero_bits_scalar(src.as_slice().data() + 1, want.data(), n);
      ASSERT_EQ(got, want) << n;
    }
  });
}

// Widths around the 64-pixel mask words: rows ending inside a word, on a word
// boundary with a run still open, and after several words.
TEST(ConnectedComponents, MatchesFloodFillForEveryStripeCount) {
  for (const auto& [w, h] :
       {std::pair<std::size_t, std::size_t>{61, 47}, {1, 33}, {40, 1}, {9, 8}, {200, 150}, {64, 9}, {128, 5}, {129, 7}}) {
    for (int density : {20, 45, 60, 90}) {
      const auto src = blobs(w, h, static_cast<std::uint32_t>(w * h + density), density);
      for (bool eight : {false, true}) {
        std::uint32_t want_n = 0;
        const auto want = reference(src, eight, want_n);
        // Counts above the height end up as one row per stripe, so every join crosses a stripe
        // border. With 47 rows, 7 stripes give 7 rows each, the last one 5.
        for (std::size_t stripes : {1, 2, 3, 7, 64, 1000}) {
          // No label is negative, so a background pixel that the first kernel's run leaves
          // unwritten differs from the expected 0.
          auto dst = Image<std::int32_t, 1>::from_size_val({w, h}, -5).value();
          for (detail::NonzeroBits bits : {detail::nonzero_bits_scalar, detail::nonzero_bits_vector}) {
            const auto n = detail::label_striped(src, dst, eight, stripes, {}, bits);
            ASSERT_TRUE(n.has_value());
            EXPECT_EQ(*n, want_n);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.as_slice().begin()))
                << w << "x" << h << " density " << density << " eight " << eight << " stripes " << stripes;
          }
        }
      }
    }
  }
}

TEST(ConnectedComponents, LimitsSizesAndEmptyImages) {
  const auto src = blobs(30, 20, 3, 50);
  auto dst = Image<std::int32_t, 1>::from_size_val({30, 20}, 0).value();
  std::uint32_t n = 0;
  reference(src, true, n);
  const auto runs = detail::label_striped(src, dst, true, 4, {.max_runs = 10}, detail::nonzero_bits_vector);
  ASSERT_FALSE(runs.has_value());
  EXPECT_EQ(runs.error().message(),
            "Unsupported operation: connected_components: the image holds 2^32 or more runs (labels and run indices "
            "are 32-bit)");
  // With a single stripe the limit is reached while that stripe counts its runs; it then leaves
  // row_starts empty, which the gathering step reports as the error.
  EXPECT_FALSE(detail::label_striped(src, dst, true, 1, {.max_runs = 10}, detail::nonzero_bits_vector).has_value());
  // n includes the background, so there are n - 1 components: a limit of n - 2 is one too few, and
  // n - 1 just fits.
  const auto labels = detail::label_striped(src, dst, true, 4, {.max_components = n - 2}, detail::nonzero_bits_vector);
  ASSERT_FALSE(labels.has_value());
  EXPECT_NE(labels.error().message().find("2^31 or more components"), std::string::npos);
  EXPECT_EQ(*detail::label_striped(src, dst, true, 4, {.max_components = n - 1}, detail::nonzero_bits_vector), n);

  // Same number of pixels with the sides swapped, so comparing areas alone would not catch it.
  auto wrong = Image<std::int32_t, 1>::from_size_val({20, 30}, 0).value();
  EXPECT_EQ(connected_components(src, wrong, true).error().message(), "Invalid image size (30, 20) mismatch (20, 30)");
  const auto empty = Image<std::uint8_t, 1>::from_size_val({0, 3}, 0).value();
  auto empty_dst = Image<std::int32_t, 1>::from_size_val({0, 3}, 0).value();
  EXPECT_EQ(*connected_components(empty, empty_dst, false), 1u);

  // One stripe of rows per thread.
  testing::expect_thread_invariant(20, 1, [&] {
    auto out = Image<std::int32_t, 1>::from_size_val({30, 20}, 0).value();
    EXPECT_TRUE(connected_components(src, out, false).has_value());
    return out;
  });
}

}  // namespace
}  // namespace mivra::imgproc::connected_components
