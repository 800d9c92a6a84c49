/*
 * Tests the separable filter against a slow reference that follows the definition one sample at a
 * time. Random images go through both, and the results are compared as bit patterns, so the order
 * of additions and the rounding count as part of the contract. Small hand-made cases then cover
 * the zero border, the identity kernel, the off-centre reach of an even kernel, the order of the
 * error checks and the prepared offsets.
 */
#include "mivra/imgproc/filter/separable_filter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "mivra/imgproc/filter/test_util.hpp"

namespace mivra::imgproc::filter {
namespace {

using image::Image;
using testing::blank;
using testing::pixels;

// The seed fixes the image within a build. The exact floats may differ between standard libraries,
// which does no harm because filter and reference read the same image.
template <std::size_t C>
Image<float, C> random_float(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
  std::vector<float> v(w * h * C);
  for (auto& x : v) x = dist(rng);
  return Image<float, C>::new_({w, h}, std::move(v)).value();
}

// The definition sample by sample: taps in order, outside taps skipped.
template <std::size_t C>
std::vector<float> reference(const Image<float, C>& src, const std::vector<float>& kx, const std::vector<float>& ky) {
  // Signed sizes let a neighbour position go below zero, so the border tests can compare it
  // directly instead of wrapping round.
  const auto w = static_cast<std::ptrdiff_t>(src.width()), h = static_cast<std::ptrdiff_t>(src.height());
  const auto s = src.as_slice();
  std::vector<float> t(s.size()), out(s.size());
  for (std::ptrdiff_t y = 0; y < h; ++y)
    for (std::ptrdiff_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < C; ++c) {
        // Starting at +0.0 matters for the bit comparison: adding a product of -0.0 still leaves
        // +0.0, whereas starting from the first product would keep the minus sign.
        float sum = 0.0f;
        for (std::size_t i = 0; i < kx.size(); ++i) {
          const std::ptrdiff_t xx = x + static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(kx.size() / 2);
          if (xx < 0 || xx >= w) continue;
          sum = sum + kx[i] * s[static_cast<std::size_t>(y * w + xx) * C + c];
        }
        t[static_cast<std::size_t>(y * w + x) * C + c] = sum;
      }
  for (std::ptrdiff_t y = 0; y < h; ++y)
    for (std::ptrdiff_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < C; ++c) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < ky.size(); ++j) {
          const std::ptrdiff_t yy = y + static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(ky.size() / 2);
          if (yy < 0 || yy >= h) continue;
          // The vertical sum reads the horizontal results already rounded to float. Merging both
          // passes into one double sum would round differently and no longer match the filter.
          sum = sum + ky[j] * t[static_cast<std::size_t>(yy * w + x) * C + c];
        }
        out[static_cast<std::size_t>(y * w + x) * C + c] = sum;
      }
  return out;
}

// Filters one random image and compares it with the reference. The seed depends on the size only,
// so kernel pairs tried at the same size and channel count share their input.
template <std::size_t C>
void check(std::size_t w, std::size_t h, const std::vector<float>& kx, const std::vector<float>& ky) {
  const auto src = random_float<C>(w, h, static_cast<std::uint32_t>(w * 7 + h));
  auto dst = blank<C, float>(src.size());
  ASSERT_TRUE(separable_filter(src, dst, kx, ky).has_value());
  const auto expected = reference(src, kx, ky);
  const auto got = pixels(dst);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Comparing bits is stricter than comparing floats, for which -0.0 equals +0.0. The printed
    // index counts samples, not pixels.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
  }
}

TEST(SeparableFilter, EqualsTheDefinitionBitForBit) {
  const std::vector<float> d3 = {-1, 0, 1}, s3 = {1, 2, 1}, d5 = {-1, -2, 0, 2, 1}, s5 = {1, 4, 6, 4, 1};
  const std::vector<float> four = {0.1f, 0.7f, -0.3f, 0.25f}, g = {0.2f, 0.3f, 0.5f, 0.3f, 0.2f, 0.1f, 0.05f};
  // The first two sizes are narrower than the longer kernels, so some taps fall outside at every
  // pixel: at width 1 only the centre tap of a row contributes.
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 5}, {17, 3}, {40, 33}}) {
    check<1>(w, h, d3, s3);
    check<3>(w, h, s5, d5);
    check<1>(w, h, four, g);
    check<3>(w, h, g, four);
  }
}

TEST(SeparableFilter, EdgeCases) {
  // 1 x 1 with [-1, 0, 1]: both neighbours are outside.
  auto one = Image<float, 1>::new_({1, 1}, {5.0f}).value();
  auto out = blank<1, float>({1, 1});
  ASSERT_TRUE(separable_filter(one, out, std::vector<float>{-1, 0, 1}, std::vector<float>{1}).has_value());
  // Only the centre tap, whose weight is 0, meets the pixel, so the sum is 0 * 5 = 0.
  EXPECT_EQ(out.as_slice()[0], 0.0f);
  // [1] x [1] copies.
  const auto src = random_float<3>(9, 4, 3);
  auto copy = blank<3, float>(src.size());
  ASSERT_TRUE(separable_filter(src, copy, std::vector<float>{1}, std::vector<float>{1}).has_value());
  EXPECT_EQ(pixels(copy), pixels(src));
  // A 4-tap kernel spans offsets -2..+1: a unit tap at index 0 shifts right by 2.
  auto ramp = Image<float, 1>::new_({5, 1}, {1, 2, 3, 4, 5}).value();
  auto shifted = blank<1, float>(ramp.size());
  // Output x reads input x - 2: positions 0 and 1 fall outside and stay 0, and position 2 receives
  // the first value, 1.
  ASSERT_TRUE(separable_filter(ramp, shifted, std::vector<float>{1, 0, 0, 0}, std::vector<float>{1}).has_value());
  EXPECT_EQ(pixels(shifted), (std::vector<float>{0, 0, 1, 2, 3}));
  // Errors: empty kernel first, then the size.
  auto wrong = blank<3, float>({9, 5});
  // Both faults are present in this call, so the message shows which check runs first.
  EXPECT_EQ(separable_filter(src, wrong, std::vector<float>{}, std::vector<float>{1, 2}).error().message(),
            "Invalid kernel length 0 and 2");
  EXPECT_EQ(separable_filter(src, wrong, std::vector<float>{1}, std::vector<float>{1}).error().message(),
            "Invalid image size (9, 4) mismatch (9, 5)");
}

// The offset is i - n / 2 with integer division: 3 / 2 = 1 starts the odd kernel at -1, and 4 / 2
// = 2 starts the even one at -2.
TEST(SeparableFilter, PreparedOffsets) {
  const std::vector<float> k3 = {1, 2, 3}, k4 = {1, 2, 3, 4};
  const SeparableFilter f(k3, k4);
  EXPECT_EQ(f.offsets_x, (std::vector<std::int64_t>{-1, 0, 1}));
  EXPECT_EQ(f.offsets_y, (std::vector<std::int64_t>{-2, -1, 0, 1}));
  EXPECT_EQ(f.kernel_y, k4);
}

}  // namespace
}  // namespace mivra::imgproc::filter
