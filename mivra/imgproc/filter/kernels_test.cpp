/*
 * Checks the kernel builders and the quantizer against worked values, mostly by exact equality.
 * Builder output is fed straight into the quantizer, so a changed rounding step in either can show
 * up as a different byte. Failure paths and degenerate inputs such as zero length, zero sigma and
 * NaN are covered too.
 */
#include "mivra/imgproc/filter/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace mivra::imgproc::filter {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(QuantizeKernel, ExamplesOfTheBuilders) {
  struct Case {
    std::vector<float> taps;
    Bytes expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The centre takes the rounding error: three box taps of 85.33 round to 85, sum to 255, and the
  // middle becomes 86. A NaN tap counts as 0, so the centre is asked for 256 and clamps to 255.
  const Case cases[] = {
      {gaussian_kernel_1d(7, 1.0f), {1, 14, 62, 102, 62, 14, 1}},
      {gaussian_kernel_1d(7, 2.0f), {18, 34, 49, 54, 49, 34, 18}},
      {gaussian_kernel_1d(3, 1.0f), {70, 116, 70}},
      {gaussian_kernel_1d(9, 1.0f), {0, 1, 14, 62, 102, 62, 14, 1, 0}},
      {gaussian_kernel_1d(5, 0.5f), {0, 27, 202, 27, 0}},
      {gaussian_kernel_1d(3, 0.25f), {0, 255, 0}},
      {box_blur_kernel_1d(3), {85, 86, 85}},
      {box_blur_kernel_1d(7), {37, 37, 37, 34, 37, 37, 37}},
      {{1.0f}, {255}},
      {{nan}, {255}},
      {{-1.0f, 2.0f, -1.0f}, {0, 255, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(quantize_kernel_256(c.taps), c.expected);
}

TEST(QuantizeKernel, WideFlatKernelsAndTheCentreClamp) {
  // 257 taps: 256 ones and a centre of 0; 301: the centre clamps at 0 and the
  // sum stays 300; 513 and more: every tap rounds to 0 and the centre to 255.
  struct Case {
    std::size_t n;
    unsigned centre, other, sum;
  };
  // At 257 taps 256/257 + 0.5 truncates to 1, so the centre must give up exactly its 1. At 513
  // taps 256/513 + 0.5 stays just under 1 and truncates to 0.
  for (const Case& c : {Case{257, 0, 1, 256}, Case{301, 0, 1, 300}, Case{513, 255, 0, 255}, Case{1000, 255, 0, 255}}) {
    const Bytes q = quantize_kernel_256(box_blur_kernel_1d(c.n));
    unsigned sum = 0;
    for (auto v : q) sum += v;
    EXPECT_EQ(q[c.n / 2], c.centre) << c.n;
    EXPECT_EQ(q[0], c.other) << c.n;
    EXPECT_EQ(sum, c.sum) << c.n;
  }
}

TEST(GaussianKernel, SymmetricNormalisedAndEmpty) {
  EXPECT_TRUE(gaussian_kernel_1d(0, 1.0f).empty());
  EXPECT_TRUE(box_blur_kernel_1d(0).empty());
  for (std::size_t n : {1u, 2u, 6u, 7u, 31u}) {
    const auto k = gaussian_kernel_1d(n, 1.7f);
    ASSERT_EQ(k.size(), n);
    // Mirrored taps differ only in the sign of d, which squaring removes, so even their bits must
    // agree.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(k[i]), std::bit_cast<std::uint32_t>(k[n - 1 - i]));
    double s = 0;
    for (float v : k) s += v;
    EXPECT_NEAR(s, 1.0, 1e-6);
  }
  // With one tap d is 0 and the exponent is 0/0, hence NaN.
  EXPECT_TRUE(std::isnan(gaussian_kernel_1d(1, 0.0f)[0]));
  EXPECT_EQ(box_blur_kernel_1d(4), std::vector<float>(4, 0.25f));
}

TEST(GaussianKernel, TapsInSinglePrecision) {
  // The reference follows the definition step by step in float.
  const std::size_t n = 7;
  const float sigma = 2.0f;
  std::vector<float> w(n);
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = static_cast<float>(i) - 3.0f;
    // Exact equality below depends on repeating the builder's operations in the same order and
    // precision.
    w[i] = expf(-(d * d) / (sigma * sigma + sigma * sigma));
    s += w[i];
  }
  const auto k = gaussian_kernel_1d(n, sigma);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(k[i], w[i] / s);
}

TEST(SobelKernel, SizesThreeAndFive) {
  const auto k3 = sobel_kernel_1d(3).value();
  EXPECT_EQ(k3.first, (std::vector<float>{-1, 0, 1}));
  EXPECT_EQ(k3.second, (std::vector<float>{1, 2, 1}));
  const auto k5 = sobel_kernel_1d(5).value();
  EXPECT_EQ(k5.first, (std::vector<float>{-1, -2, 0, 2, 1}));
  EXPECT_EQ(k5.second, (std::vector<float>{1, 4, 6, 4, 1}));
  // Being odd is not enough: 7 is refused like the even sizes.
  for (std::size_t size : {0u, 1u, 4u, 7u}) {
    const auto bad = sobel_kernel_1d(size);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              "Invalid kernel length " + std::to_string(size) + " and " + std::to_string(size));
  }
}

}  // namespace
}  // namespace mivra::imgproc::filter
