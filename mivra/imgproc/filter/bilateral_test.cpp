/*
 * Tests the bilateral filter from its tables up to the public call. The expected bytes come from a
 * slow reference that evaluates bilateral_pixel for each pixel, reflecting both coordinates
 * itself, whereas bilateral_rows works from a ring of padded rows and a vector kernel. Both must
 * add the offsets in the same sequence, because single-precision sums depend on the order. The
 * remaining tests cover the copy case, the error messages, empty images and independence from the
 * thread count.
 */
#include "mivra/imgproc/filter/bilateral.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/filter/bilateral_rows.hpp"
#include "mivra/imgproc/filter/test_util.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::filter {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::blank;
using testing::for_each_simd_target;
using testing::pixels;
using testing::random_image;

TEST(BilateralTables, RadiusDiscOrderAndWeights) {
  EXPECT_EQ(bilateral_radius(0, 50.0), 75);
  EXPECT_EQ(bilateral_radius(0, 1.0), 2);   // rint(1.5) = 2
  EXPECT_EQ(bilateral_radius(-3, 3.0), 4);  // rint(4.5) = 4
  // An infinite sigma saturates, which bilateral_filter later rejects as too large; NaN gives 0,
  // which build_tables raises to 1.
  EXPECT_EQ(bilateral_radius(0, std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(bilateral_radius(0, std::numeric_limits<double>::quiet_NaN()), 0);
  // A positive d decides alone: 9 / 2 = 4, and the sigma is not used.
  EXPECT_EQ(bilateral_radius(9, 1.0), 4);
  // Diameters 1, 2 and 3 all end at radius 1, the centre and its four neighbours; radius 2 holds
  // 13 offsets and radius 3 holds 29.
  for (const auto& [d, n] : {std::pair{1, 5u}, {2, 5u}, {3, 5u}, {5, 13u}, {7, 29u}}) {
    const auto t = build_tables(d, 10.0, 10.0);
    EXPECT_EQ(t.offsets.size(), n) << d;
    EXPECT_EQ(t.space.size(), n);
  }
  const auto t = build_tables(5, 50.0, 50.0);
  // In raster order the disc rows are 0, 1-3, 4-8, 9-11 and 12, so the visit takes the outermost
  // rows first, then the rows next to the centre, then the centre row.
  EXPECT_EQ(t.order, (std::vector<std::uint32_t>{0, 12, 1, 2, 3, 9, 10, 11, 4, 5, 6, 7, 8}));
  EXPECT_EQ(t.offsets[0], (std::pair<std::int32_t, std::int32_t>{-2, 0}));
  EXPECT_EQ(t.offsets[12], (std::pair<std::int32_t, std::int32_t>{2, 0}));
  EXPECT_EQ(t.offsets[6], (std::pair<std::int32_t, std::int32_t>{0, 0}));
  EXPECT_EQ(t.space[6], 1.0f);
  EXPECT_EQ(t.colour[0], 1.0f);
  // The colour exponential agrees with the library's to a few ulps and falls to 0.
  for (int i = 1; i < 256; ++i) {
    // With sigma 50 the exponent is -i * i / 5000, about -13 at i = 255, so the relative part of
    // the tolerance dominates throughout.
    const float x = static_cast<float>(i * i) * static_cast<float>(-0.5 / 2500.0);
    EXPECT_NEAR(t.colour[i], std::exp(x), 4e-7f * std::exp(x) + 1e-30f) << i;
  }
  // The exponent is -5000, far below the lower clamp in colour_exp; there n is -127, the bits of
  // the power of two are 0 and the weight is exactly 0.
  EXPECT_EQ(build_tables(5, 1.0, 50.0).colour[100], 0.0f);
}

// Whole-image reference: every pixel by bilateral_pixel, visiting order below
// W rounded down to 16.
Bytes reference(const image::Image<std::uint8_t, 1>& src, const BilateralTables& t) {
  const std::size_t w = src.width(), h = src.height();
  // The identity order, used for the columns past the last multiple of 16: at width 67, columns 64
  // to 66.
  std::vector<std::uint32_t> natural(t.offsets.size());
  for (std::size_t i = 0; i < natural.size(); ++i) natural[i] = static_cast<std::uint32_t>(i);
  Bytes out(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      out[y * w + x] =
          detail::bilateral_pixel(src.as_slice().data(), w, h, y, x, t, x < w / 16 * 16 ? t.order.data() : natural.data());
  return out;
}

TEST(BilateralFilter, VectorFormEqualsThePixelFormula) {
  // The last case derives radius 2 from its sigma and so shares the special 13-offset order with d
  // = 5.
  for (const auto& [d, sc, ss] : {std::tuple{5, 50.0, 50.0}, {9, 30.0, 4.0}, {1, 10.0, 1.0}, {0, 20.0, 1.0}}) {
    // Widths 1, 20, 64, 67 and 133 give no vector columns, a short tail, no tail and odd tails;
    // sides of length 1 reflect every neighbour onto the same row or column.
    for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {20, 3}, {64, 5}, {67, 9}, {1, 17},
                               {133, 1}}) {
      const auto src = random_image<std::uint8_t, 1>(w, h, static_cast<std::uint32_t>(w * 5 + h + d));
      const auto t = build_tables(d, sc, ss);
      const Bytes expected = reference(src, t);
      // A target without fused multiply-add declines the vector form, and bilateral_rows must then
      // reach the same bytes pixel by pixel.
      for_each_simd_target([&](const char* target) {
        auto dst = blank<1>(src.size());
        detail::bilateral_rows(src.as_slice().data(), dst.as_slice_mut().data(), w, h, t, 0, h, true);
        EXPECT_EQ(pixels(dst), expected) << target << " " << w << "x" << h << " d " << d;
      });
      auto pub = blank<1>(src.size());
      ASSERT_TRUE(bilateral_filter(src, pub, d, sc, ss).has_value());
      EXPECT_EQ(pixels(pub), expected);
    }
  }
}

TEST(BilateralFilter, CopiesErrorsAndEdgeCases) {
  const auto src = random_image<std::uint8_t, 1>(30, 20, 4);
  auto dst = blank<1>(src.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // d = 100000 means radius 50000, over the limit, so success shows that the copy is decided
  // before the radius check. A sigma of exactly 1e-6 still copies.
  for (const auto& [sc, ss] : {std::pair{0.0, 50.0}, {50.0, -1.0}, {nan, 5.0}, {1e-6, 5.0}}) {
    ASSERT_TRUE(bilateral_filter(src, dst, 100000, sc, ss).has_value());
    EXPECT_EQ(pixels(dst), pixels(src));
  }
  // 2050 / 2 = 1025 is the first radius past the limit; 2049 would still give 1024.
  EXPECT_EQ(bilateral_filter(src, dst, 2050, 10.0, 10.0).error().message(), "Invalid kernel length 1025 and 1024");
  EXPECT_EQ(bilateral_filter(src, dst, 0, 10.0, std::numeric_limits<double>::infinity()).error().message(),
            "Invalid kernel length 9223372036854775807 and 1024");
  auto wrong = blank<1>({30, 21});
  EXPECT_EQ(bilateral_filter(src, wrong, 5, 10.0, 10.0).error().message(),
            "Invalid image size (30, 20) mismatch (30, 21)");
  // On a flat image each weighted mean is 93 up to float error, which the final rounding removes.
  const auto flat = blank<1>({40, 30}, 93);
  auto dst2 = blank<1>(flat.size());
  ASSERT_TRUE(bilateral_filter(flat, dst2, 9, 40.0, 40.0).has_value());
  EXPECT_EQ(pixels(dst2), pixels(flat));
  auto e1 = blank<1>({0, 4}), e2 = blank<1>({0, 4});
  EXPECT_TRUE(bilateral_filter(e1, e2, 5, 10.0, 10.0).has_value());
}

TEST(BilateralFilter, SameBytesAtOneThreadAndAtAll) {
  const auto src = random_image<std::uint8_t, 1>(300, 200, 6);
  // Rows in items of at least 8.
  testing::expect_thread_invariant(200, 8, [&] {
    // The image is created inside the callback so that each run returns its own result.
    auto out = blank<1>(src.size());
    EXPECT_TRUE(bilateral_filter(src, out, 5, 50.0, 50.0).has_value());
    return out;
  });
}

}  // namespace
}  // namespace mivra::imgproc::filter
