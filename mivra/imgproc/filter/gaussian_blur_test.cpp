/*
 * Checks the 8-bit blurs byte for byte, against slow references and against one another. Random
 * images go through the row drivers with both the scalar and the vector kernel set, and the
 * results are compared with per-pixel loops that clamp their indices. The seven-tap route is held
 * to the general route, which has such a reference of its own, so a failure there is best read
 * after the separable test. Impulse and constant images pin the choice of route and the rounding,
 * and the error cases pin exact messages.
 */
#include "mivra/imgproc/filter/gaussian_blur.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/filter/blur_rows.hpp"
#include "mivra/imgproc/filter/kernels.hpp"
#include "mivra/imgproc/filter/test_util.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::filter {
namespace {

using image::Image;
using Bytes = std::vector<std::uint8_t>;
using testing::blank;
using testing::for_each_simd_target;
using testing::pixels;
using testing::random_image;

// The separable route written directly from its definition: clamped source
// indices, the horizontal pass rounded to bytes, then the vertical pass; no
// ring, no padded row, no stripes.
template <std::size_t C>
Bytes reference_blur(const Image<std::uint8_t, C>& src, const Bytes& kx, const Bytes& ky) {
  // Signed types are needed because x + t - rx goes below zero near the left edge; the clamp turns
  // such an index into 0, which replicates the edge pixel.
  const auto w = static_cast<std::ptrdiff_t>(src.width()), h = static_cast<std::ptrdiff_t>(src.height());
  const auto rx = static_cast<std::ptrdiff_t>(kx.size() / 2), ry = static_cast<std::ptrdiff_t>(ky.size() / 2);
  const auto s = src.as_slice();
  auto at = [&](std::ptrdiff_t y, std::ptrdiff_t x, std::size_t c) {
    y = std::clamp<std::ptrdiff_t>(y, 0, h - 1);
    x = std::clamp<std::ptrdiff_t>(x, 0, w - 1);
    return s[(static_cast<std::size_t>(y * w + x)) * C + c];
  };
  Bytes hrow(s.size()), out(s.size());
  for (std::ptrdiff_t y = 0; y < h; ++y)
    for (std::ptrdiff_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < C; ++c) {
        std::uint16_t sum = 0;
        for (std::ptrdiff_t t = 0; t < static_cast<std::ptrdiff_t>(kx.size()); ++t)
          sum = static_cast<std::uint16_t>(sum + kx[t] * at(y, x + t - rx, c));
        // sum + 128 is computed as int and can pass 65535, so the mask drops the carry that
        // q8_byte loses in its 16-bit cast. A sum of 65500 gives 65628 >> 8 = 256, masked to 0.
        hrow[static_cast<std::size_t>(y * w + x) * C + c] = static_cast<std::uint8_t>((sum + 128) >> 8 & 0xff);
      }
  for (std::ptrdiff_t y = 0; y < h; ++y)
    for (std::ptrdiff_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < C; ++c) {
        std::uint16_t sum = 0;
        for (std::ptrdiff_t j = 0; j < static_cast<std::ptrdiff_t>(ky.size()); ++j) {
          const std::ptrdiff_t yy = std::clamp<std::ptrdiff_t>(y + j - ry, 0, h - 1);
          // Reads the rounded bytes of the first pass, not its 16-bit sums; keeping more precision
          // here would give other bytes than the drivers.
          sum = static_cast<std::uint16_t>(sum + ky[j] * hrow[static_cast<std::size_t>(yy * w + x) * C + c]);
        }
        out[static_cast<std::size_t>(y * w + x) * C + c] = static_cast<std::uint8_t>((sum + 128) >> 8 & 0xff);
      }
  return out;
}

// Quantised Gaussian weights for n taps, built by the helpers directly so that tests can pass them
// to a chosen route.
Bytes q(std::size_t n, float sigma) { return quantize_kernel_256(gaussian_kernel_1d(n, sigma)); }

template <std::size_t C>
void check_separable_against_reference() {
  const Bytes box3 = quantize_kernel_256(box_blur_kernel_1d(3));
  // These weights sum to 730, so bright pixels exceed 16 bits (730 * 255 = 186150) and the
  // wrap-around itself is compared. Being asymmetric they take the plain branch of the vector
  // passes, while wild_sym takes the mirrored one.
  const Bytes wild = {200, 255, 3, 255, 17};         // weights whose sums wrap
  const Bytes wild_sym = {250, 255, 255, 255, 250};  // the same, symmetric
  struct Case {
    std::size_t w, h;
    Bytes kx, ky;
  };
  // The sizes cover a single pixel, a single row and column, and kernels far larger than the
  // image: 41 taps on 7 columns reach 20 pixels out on each side. Different kernels per axis would
  // expose swapped axes.
  const Case cases[] = {
      {1, 1, q(5, 1.0f), q(5, 1.0f)},    {37, 1, q(9, 1.5f), q(3, 1.0f)}, {1, 29, q(3, 1.0f), q(15, 3.0f)},
      {65, 23, q(15, 3.0f), q(15, 3.0f)}, {19, 4, q(31, 4.0f), q(31, 4.0f)}, {33, 40, box3, q(1, 1.0f)},
      {50, 9, wild, wild},                {70, 3, q(7, 2.0f), q(7, 2.0f)}, {81, 6, wild_sym, wild_sym},
      {7, 5, q(41, 1.0f), q(61, 1.5f)},    {40, 12, q(9, 1.0f), q(3, 0.25f)},
  };
  for (const auto& c : cases) {
    // The seed depends only on the size, so a failing case gives the same image on each run.
    const auto src = random_image<std::uint8_t, C>(c.w, c.h, static_cast<std::uint32_t>(c.w * 131 + c.h));
    const Bytes expected = reference_blur(src, c.kx, c.ky);
    for_each_simd_target([&](const char* target) {
      for (const auto* kernels : {&detail::kScalarBlurKernels, &detail::kVectorBlurKernels}) {
        auto dst = blank<C>(src.size());
        // The driver is called directly, since the public function takes no kernel set; false
        // keeps even seven-tap kernels on the general passes.
        detail::striped_blur(src.as_slice().data(), dst.as_slice_mut().data(), c.w, c.h, C, c.kx.data(), c.kx.size(),
                             c.ky.data(), c.ky.size(), false, *kernels);
        EXPECT_EQ(pixels(dst), expected) << target << " " << c.w << "x" << c.h << " taps " << c.kx.size();
      }
    });
  }
}

// Runs the cases for each accepted channel count, as the distance between taps in a row equals the
// channel count and a wrong stride would mix channels.
TEST(SeparableBlur, EqualsTheDefinitionOnEveryTarget) {
  check_separable_against_reference<1>();
  check_separable_against_reference<3>();
  check_separable_against_reference<4>();
}

template <std::size_t C>
void check_sym7_equals_separable() {
  for (const float sigma : {2.0f, 1.0f, 0.8f, 5.0f}) {
    const Bytes k = q(7, sigma);
    // The vertical sigma differs from the horizontal one, for example 1.3 beside 2.0, so the two
    // kernels cannot be exchanged unnoticed.
    const Bytes k2 = q(7, sigma * 0.5f + 0.3f);
    for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 2}, {31, 17}, {67, 9}, {130, 5}}) {
      const auto src = random_image<std::uint8_t, C>(w, h, static_cast<std::uint32_t>(w + 7 * h));
      auto sep = blank<C>(src.size());
      // The expected bytes are computed once through the public general route, outside the loop
      // over targets.
      ASSERT_TRUE(separable_blur_u8(src, sep, k, k2).has_value());
      for_each_simd_target([&](const char* target) {
        for (const auto* kernels : {&detail::kScalarBlurKernels, &detail::kVectorBlurKernels}) {
          auto dst = blank<C>(src.size());
          // Both kernels are passed whole although the symmetric passes read taps 0 to 3 only;
          // true selects those passes.
          detail::striped_blur(src.as_slice().data(), dst.as_slice_mut().data(), w, h, C, k.data(), 7, k2.data(), 7,
                               true, *kernels);
          EXPECT_EQ(pixels(dst), pixels(sep)) << target << " " << w << "x" << h << " sigma " << sigma;
        }
      });
      auto pub = blank<C>(src.size());
      // The public entry point must agree as well, with its own choice of kernel set.
      ASSERT_TRUE(gaussian_blur_7x7_sym_u8(src, pub, k, k2).has_value());
      EXPECT_EQ(pixels(pub), pixels(sep));
    }
  }
}

// Equality is exact, not approximate: adding mirrored samples before multiplying changes nothing
// mod 2^16.
TEST(Sym7Blur, EqualsTheSeparableRouteWithRadiusThree) {
  check_sym7_equals_separable<1>();
  check_sym7_equals_separable<3>();
  check_sym7_equals_separable<4>();
}

// Also ties the 7 x 7 case of gaussian_blur_u8 to this route, and checks that errors name the
// source size first and the x length before the y length.
TEST(Sym7Blur, OneKernelOnBothAxesAndErrors) {
  const auto src = random_image<std::uint8_t, 1>(40, 30, 5);
  const Bytes k = q(7, 2.0f);
  auto a = blank<1>(src.size()), b = blank<1>(src.size());
  ASSERT_TRUE(gaussian_blur_7x7_sym_u8(src, a, k).has_value());
  ASSERT_TRUE(gaussian_blur_u8(src, b, {7, 7}, {2.0f, 2.0f}).has_value());
  EXPECT_EQ(pixels(a), pixels(b));
  auto wrong = blank<1>({40, 31});
  EXPECT_EQ(gaussian_blur_7x7_sym_u8(src, wrong, k).error().message(), "Invalid image size (40, 30) mismatch (40, 31)");
  const Bytes k5 = q(5, 1.0f);
  EXPECT_EQ(gaussian_blur_7x7_sym_u8(src, a, k, k5).error().message(), "Invalid kernel length 7 and 5");
  auto empty_src = blank<1>({0, 4});
  auto empty_dst = blank<1>({0, 4});
  EXPECT_TRUE(gaussian_blur_7x7_sym_u8(empty_src, empty_dst, k).has_value());
}

// Reference of the binomial route on one channel.
Bytes reference_binomial(const Bytes& s, std::size_t w, std::size_t h, std::size_t c) {
  // Works on int, so a + b + 1 cannot overflow before the shift.
  auto rh = [](int a, int b) { return (a + b + 1) >> 1; };
  auto b3 = [&](int l, int m, int r) { return rh(rh(l, m), rh(m, r)); };
  Bytes t(s.size()), out(s.size());
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t k = 0; k < c; ++k) {
        // Neighbours are clamped without going below zero in unsigned arithmetic; with w == 1 both
        // of them are the pixel itself.
        const std::size_t xl = x == 0 ? 0 : x - 1, xr = std::min(x + 1, w - 1);
        t[(y * w + x) * c + k] = static_cast<std::uint8_t>(
            b3(s[(y * w + xl) * c + k], s[(y * w + x) * c + k], s[(y * w + xr) * c + k]));
      }
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t k = 0; k < c; ++k) {
        // The vertical pass reads t, so rounding happens once per averaging step in both
        // directions, as in the row kernels.
        const std::size_t yu = y == 0 ? 0 : y - 1, yd = std::min(y + 1, h - 1);
        out[(y * w + x) * c + k] = static_cast<std::uint8_t>(
            b3(t[(yu * w + x) * c + k], t[(y * w + x) * c + k], t[(yd * w + x) * c + k]));
      }
  return out;
}

template <std::size_t C>
void check_binomial() {
  // 512 x 512 is exactly 2^18 pixels and 511 x 512 lies just under it, so both sides of the limit
  // for serial work are covered.
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {1, 40}, {45, 1}, {2, 2}, {77, 33}, {512, 512},
                            {511, 512}}) {
    const auto src = random_image<std::uint8_t, C>(w, h, static_cast<std::uint32_t>(w * 3 + h));
    const Bytes expected = reference_binomial(pixels(src), w, h, C);
    for_each_simd_target([&](const char* target) {
      for (const auto* kernels : {&detail::kScalarBlurKernels, &detail::kVectorBlurKernels}) {
        auto dst = blank<C>(src.size());
        detail::binomial_blur(src.as_slice().data(), dst.as_slice_mut().data(), w, h, C, *kernels);
        EXPECT_EQ(pixels(dst), expected) << target << " " << w << "x" << h;
      }
    });
  }
}

// Comparing both kernel sets with one reference also shows that they agree with each other.
TEST(BinomialBlur, EqualsTheDefinitionOnEveryTarget) {
  check_binomial<1>();
  check_binomial<3>();
  check_binomial<4>();
}

// An isolated 255 on zeros through the public Gaussian at a given kernel size
// and sigma: the 3 x 3 neighbourhood of the result.
Bytes impulse(std::pair<std::size_t, std::size_t> k, std::pair<float, float> sigma) {
  auto src = blank<1>({9, 9});
  // Row 4, column 4 of a 9 x 9 image, far enough from the border that edge replication does not
  // affect the 3 x 3 window returned.
  src.as_slice_mut()[4 * 9 + 4] = 255;
  auto dst = blank<1>(src.size());
  EXPECT_TRUE(gaussian_blur_u8(src, dst, k, sigma).has_value());
  Bytes out;
  for (std::size_t y = 3; y < 6; ++y)
    for (std::size_t x = 3; x < 6; ++x) out.push_back(dst.as_slice()[y * 9 + x]);
  return out;
}

TEST(GaussianBlur, RoutesAndSizeRules) {
  // The first pass turns 255 into 64, 128, 64. The second turns the 128 column into 32, 64, 32 and
  // the 64 columns into 16, 32, 16.
  EXPECT_EQ(impulse({3, 3}, {1.0f, 1.0f}), (Bytes{16, 32, 16, 32, 64, 32, 16, 32, 16}));  // binomial
  // 0.6 and 1.2 are the ends of the sigma range and still take the binomial route; the same nine
  // bytes prove it.
  EXPECT_EQ(impulse({3, 3}, {0.6f, 1.2f}), (Bytes{16, 32, 16, 32, 64, 32, 16, 32, 16}));
  {
    // The separable route with [70, 116, 70] gives a different impulse response.
    auto src = blank<1>({3, 3});
    src.as_slice_mut()[4] = 255;
    auto dst = blank<1>(src.size());
    ASSERT_TRUE(separable_blur_u8(src, dst, q(3, 1.0f), q(3, 1.0f)).has_value());
    // The row becomes 70, 116, 70. Then the centre is (116 * 116 + 128) >> 8 = 53, the sides (70 *
    // 116 + 128) >> 8 = 32 and the corners (70 * 70 + 128) >> 8 = 19.
    EXPECT_EQ(pixels(dst), (Bytes{19, 32, 19, 32, 53, 32, 19, 32, 19}));
  }
  // A weight of 255 is slightly less than one, so each pass loses a level: (255 * 255 + 128) >> 8
  // = 254, then (254 * 255 + 128) >> 8 = 253.
  EXPECT_EQ(impulse({3, 3}, {0.0f, 0.0f}), (Bytes{0, 0, 0, 0, 253, 0, 0, 0, 0}));         // sigma 0.25: [0,255,0]
  EXPECT_EQ(impulse({1, 1}, {5.0f, 5.0f}), (Bytes{0, 0, 0, 0, 253, 0, 0, 0, 0}));
  // (0, 0) with sigma (1, 0): both sizes 9 from sigma 1, i.e. the 7-tap weights padded with zeros.
  {
    const auto src = random_image<std::uint8_t, 3>(23, 19, 9);
    auto a = blank<3>(src.size()), b = blank<3>(src.size());
    // sy = 0 takes sx = 1, and both sizes become (2 * round(4) + 1) | 1 = 9.
    ASSERT_TRUE(gaussian_blur_u8(src, a, {0, 0}, {1.0f, 0.0f}).has_value());
    ASSERT_TRUE(separable_blur_u8(src, b, q(9, 1.0f), q(9, 1.0f)).has_value());
    EXPECT_EQ(pixels(a), pixels(b));
    EXPECT_EQ(q(9, 1.0f), (Bytes{0, 1, 14, 62, 102, 62, 14, 1, 0}));
  }
  // Size from sigma: 0.3 -> 3, 0.125 -> 3 (0.5 rounds away from zero), 0.1 -> 1.
  for (const auto& [sigma, size] : {std::pair{0.3f, 3u}, {0.125f, 3u}, {0.1f, 1u}, {2.0f, 17u}}) {
    const auto src = random_image<std::uint8_t, 1>(30, 20, 3);
    auto a = blank<1>(src.size()), b = blank<1>(src.size());
    ASSERT_TRUE(gaussian_blur_u8(src, a, {0, 0}, {sigma, sigma}).has_value());
    ASSERT_TRUE(gaussian_blur_u8(src, b, {size, size}, {sigma, sigma}).has_value());
    EXPECT_EQ(pixels(a), pixels(b)) << sigma;
  }
}

TEST(GaussianBlur, ConstantImagesStayConstant) {
  // The cases reach the binomial, the seven-tap and the general route, the last with given and
  // with derived sizes. Weights summing to 256 preserve a constant: (173 * 256 + 128) >> 8 = 173.
  for (const auto& [k, sigma] : {std::pair{std::pair<std::size_t, std::size_t>{3, 3}, std::pair{1.0f, 1.0f}},
                                {{7, 7}, {2.0f, 2.0f}},
                                {{15, 5}, {3.0f, 1.0f}},
                                {{0, 0}, {1.5f, 0.0f}}}) {
    const auto src = blank<4>({21, 13}, 173);
    auto dst = blank<4>(src.size());
    ASSERT_TRUE(gaussian_blur_u8(src, dst, k, sigma).has_value());
    EXPECT_EQ(pixels(dst), pixels(src));
  }
  const auto src = blank<3>({9, 5}, 91);
  auto dst = blank<3>(src.size());
  // The box weights 85, 86, 85 also sum to 256, so 91 survives both passes.
  ASSERT_TRUE(box_blur_u8(src, dst, {3, 3}).has_value());
  EXPECT_EQ(pixels(dst), pixels(src));
}

TEST(GaussianBlur, Errors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto src = random_image<std::uint8_t, 1>(8, 6, 1);
  auto dst = blank<1>(src.size());
  struct Case {
    std::pair<std::size_t, std::size_t> k;
    std::pair<float, float> sigma;
    const char* message;
  };
  // Messages show sigma after sy has taken sx, but before a sigma is derived from a size: {3, 0}
  // with {0, -1} reports 0 and 0, not 0.25. A zero size whose sigma is also zero has nothing to be
  // derived from and is rejected.
  const Case cases[] = {
      {{4, 3}, {1.0f, 1.0f}, "Invalid sigma values 1 and 1"},
      {{0, 3}, {0.0f, 1.0f}, "Invalid sigma values 0 and 1"},
      {{3, 0}, {1.0f, nan}, "Invalid sigma values 1 and NaN"},  // a NaN sy is kept and sizes nothing
      {{3, 0}, {0.0f, nan}, "Invalid sigma values 0 and NaN"},
      {{0, 0}, {nan, 0.0f}, "Invalid sigma values NaN and NaN"},
      {{3, 0}, {0.0f, -1.0f}, "Invalid sigma values 0 and 0"},
      {{65537, 3}, {1.0f, 1.0f}, "Invalid sigma values 1 and 1"},
      {{0, 0}, {1e30f, 1e30f}, "Invalid sigma values 1000000000000000000000000000000 and 1000000000000000000000000000000"},
      {{301, 3}, {1000.0f, 1.0f}, "Invalid sigma values 1000 and 1"},  // flat weights summing to 300
  };
  for (const auto& c : cases) {
    const auto r = gaussian_blur_u8(src, dst, c.k, c.sigma);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // NaN sy with ky = 5: the vertical sigma becomes 0.5.
  {
    auto a = blank<1>(src.size()), b = blank<1>(src.size());
    // NaN fails the test sy <= 0, so sy does not take 1.3; with a size of 5 it is derived as (5 -
    // 1) / 8 instead.
    ASSERT_TRUE(gaussian_blur_u8(src, a, {3, 5}, {1.3f, nan}).has_value());
    ASSERT_TRUE(separable_blur_u8(src, b, q(3, 1.3f), q(5, 0.5f)).has_value());
    EXPECT_EQ(pixels(a), pixels(b));
  }
  auto wrong = blank<1>({8, 7});
  // The kernel is invalid too (even sizes), so this fixes the order of the checks: image sizes
  // come first.
  EXPECT_EQ(gaussian_blur_u8(src, wrong, {4, 4}, {1.0f, 1.0f}).error().message(),
            "Invalid image size (8, 6) mismatch (8, 7)");
  // Empty images: bad kernels are still reported, good ones succeed.
  auto e1 = blank<1>({0, 5}), e2 = blank<1>({0, 5});
  EXPECT_TRUE(gaussian_blur_u8(e1, e2, {3, 3}, {1.0f, 1.0f}).has_value());
  EXPECT_TRUE(gaussian_blur_u8(e1, e2, {9, 9}, {0.0f, 0.0f}).has_value());
  // Validation comes before the early success for empty images; the second value is 2 because sy =
  // 0 took sx.
  EXPECT_EQ(gaussian_blur_u8(e1, e2, {4, 3}, {2.0f, 0.0f}).error().message(), "Invalid sigma values 2 and 2");
}

TEST(BoxBlur, KernelsErrorsAndEmptyImages) {
  const auto src = random_image<std::uint8_t, 3>(17, 11, 2);
  auto a = blank<3>(src.size()), b = blank<3>(src.size());
  // Unequal sizes on the axes make an exchange of kx and ky visible.
  ASSERT_TRUE(box_blur_u8(src, a, {5, 3}).has_value());
  ASSERT_TRUE(separable_blur_u8(src, b, quantize_kernel_256(box_blur_kernel_1d(5)),
                                quantize_kernel_256(box_blur_kernel_1d(3)))
                  .has_value());
  EXPECT_EQ(pixels(a), pixels(b));
  // The two numbers in these messages are the kernel sizes, not sigmas. With 259 taps each weight
  // 256 / 259 rounds to 1, and the 258 side taps alone exceed the limit of 256.
  for (const auto& [k, message] : {std::pair{std::pair<std::size_t, std::size_t>{4, 4}, "Invalid sigma values 4 and 4"},
                                  {{0, 3}, "Invalid sigma values 0 and 3"},
                                  {{3, 259}, "Invalid sigma values 3 and 259"},
                                  {{65537, 1}, "Invalid sigma values 65537 and 1"}}) {
    const auto r = box_blur_u8(src, a, k);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().message(), message);
  }
  // 257 taps still sum to 256; 1001 taps quantise to a lone 255 centre.
  EXPECT_TRUE(box_blur_u8(src, a, {257, 1}).has_value());
  // A weight of 256 / 1001 rounds to 0, so the side taps vanish and the result equals that of a
  // single tap.
  ASSERT_TRUE(box_blur_u8(src, a, {1001, 1001}).has_value());
  ASSERT_TRUE(box_blur_u8(src, b, {1, 1}).has_value());
  EXPECT_EQ(pixels(a), pixels(b));
  auto e1 = blank<3>({4, 0}), e2 = blank<3>({4, 0});
  EXPECT_TRUE(box_blur_u8(e1, e2, {5, 5}).has_value());
  auto wrong = blank<3>({16, 11});
  // As with the Gaussian, the size mismatch is reported ahead of the even kernel.
  EXPECT_EQ(box_blur_u8(src, wrong, {4, 4}).error().message(), "Invalid image size (17, 11) mismatch (16, 11)");
}

// An even kernel is refused although its weights sum to 256, because it has no centre tap. Both
// lengths are reported even when one of them is valid.
TEST(SeparableBlur, KernelLengthErrors) {
  const auto src = random_image<std::uint8_t, 1>(5, 5, 4);
  auto dst = blank<1>(src.size());
  const Bytes none, two = {128, 128}, three = {85, 86, 85};
  EXPECT_EQ(separable_blur_u8(src, dst, none, three).error().message(), "Invalid kernel length 0 and 3");
  EXPECT_EQ(separable_blur_u8(src, dst, three, two).error().message(), "Invalid kernel length 3 and 2");
}

TEST(Blur, SameBytesAtOneThreadAndAtAll) {
  // 601 x 517 pixels: above the 2^18 pixels below which the 3x3 binomial
  // blur runs serially; the other kernels cut one stripe of rows per thread.
  const auto src = random_image<std::uint8_t, 3>(601, 517, 77);
  const auto blur = [&](std::pair<std::size_t, std::size_t> k, std::pair<float, float> sigma) {
    // k and sigma are captured by value because they are parameters of the outer lambda and end
    // when it returns; src lives until the end of the test, so a reference is enough.
    return [&src, k, sigma] {
      auto out = blank<3>(src.size());
      EXPECT_TRUE(gaussian_blur_u8(src, out, k, sigma).has_value());
      return out;
    };
  };
  // The work is counted in pixels here and in rows in the two calls below. 601 * 517 = 310717
  // exceeds 2^18 = 262144, so the binomial route may split its rows.
  testing::expect_thread_invariant(601 * 517, (std::size_t{1} << 18) - 1, blur({3, 3}, {1.0f, 1.0f}));
  testing::expect_thread_invariant(517, 1, blur({7, 7}, {2.0f, 2.0f}));
  // Nine vertical taps need four rows above and below, so rows beside a stripe border depend on
  // source rows of the neighbouring stripe.
  testing::expect_thread_invariant(517, 1, blur({15, 9}, {3.0f, 2.0f}));
}

}  // namespace
}  // namespace mivra::imgproc::filter
