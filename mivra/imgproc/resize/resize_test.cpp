/*
 * Tests the resize front end together with the bilinear, nearest and exact-2x kernels behind it.
 * Small images with known results pin down sampling positions and rounding, and random images
 * compare a fast kernel with its scalar or general counterpart on each SIMD target. The remaining
 * tests cover what the front end decides itself: size errors, the reach of the antialias flag, and
 * output that does not depend on the thread count. Most go through run, which builds both images
 * and returns the output bytes; kernels are called directly where the front end would refuse the
 * size or choose for itself.
 */
#include "mivra/imgproc/resize/resize.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/resize/bilinear.hpp"
#include "mivra/imgproc/resize/nearest.hpp"
#include "mivra/imgproc/resize/exact_2x.hpp"
#include "mivra/imgproc/resize/separable.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::resize {
namespace {

using Bytes = std::vector<std::uint8_t>;
using image::InterpolationMode;
using Img = image::Image<std::uint8_t, 3>;

Img make_image(std::size_t w, std::size_t h, const Bytes& data) { return Img::new_(image::ImageSize{w, h}, data).value(); }
Img zeros(std::size_t w, std::size_t h) { return Img::from_size_val({w, h}, 0).value(); }
Bytes bytes_of(const Img& img) { return Bytes(img.as_slice().begin(), img.as_slice().end()); }

// One channel of a single-row image repeated on all three channels.
Bytes gray_row(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.insert(out.end(), 3, static_cast<std::uint8_t>(x));
  return out;
}
// Steps over three values at a time, so it returns one number per pixel.
std::vector<int> channel0(const Img& img) {
  std::vector<int> out;
  for (std::size_t i = 0; i < img.numel(); i += 3) out.push_back(img.as_slice()[i]);
  return out;
}

Bytes run(const Bytes& src, std::size_t sw, std::size_t sh, std::size_t dw, std::size_t dh, InterpolationMode mode,
          bool aa = true) {
  const Img s = make_image(sw, sh, src);
  Img d = zeros(dw, dh);
  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(resize_fast_u8_aa(s, d, mode, aa).has_value());
  return bytes_of(d);
}

TEST(Nearest, SourceColumns) {
  struct Case {
    std::size_t src, dst;
    std::vector<int> cols;
  };
  // Columns follow floor((x + 0.5) * src / dst): 4 to 2 gives 0.5 * 2 = 1 and 1.5 * 2 = 3, and 3
  // to 2 gives 0.75 and 2.25, so 0 and 2.
  for (const Case& c : std::vector<Case>{{4, 2, {1, 3}}, {2, 4, {0, 0, 1, 1}}, {3, 2, {0, 2}}, {5, 5, {0, 1, 2, 3, 4}}}) {
    Bytes src;
    // The channels hold different values, so the check on the second channel below catches a copy
    // that swaps or shifts them.
    for (std::size_t x = 0; x < c.src; ++x) src.insert(src.end(), {std::uint8_t(x), std::uint8_t(10 + x), 7});
    const Img s = make_image(c.src, 1, src);
    Img d = zeros(c.dst, 1);
    ASSERT_TRUE(resize_fast_u8_aa(s, d, InterpolationMode::Nearest, true).has_value());
    EXPECT_EQ(channel0(d), c.cols);
    EXPECT_EQ(d.as_slice()[1], 10 + c.cols[0]);
  }
}

TEST(Bilinear, ExamplesAndCopy) {
  // 2 -> 3 columns: the middle column is the rounded average.
  EXPECT_EQ(run(gray_row({10, 21, 10, 21}), 2, 2, 3, 2, InterpolationMode::Bilinear)[3], 16);
  // Byte 3 is the first channel of the middle pixel. Its centre falls at 1.5 * 2 / 3 - 0.5 = 0.5,
  // halfway between the columns, and the average of 0.5 rounds up to 1.
  EXPECT_EQ(run(gray_row({0, 1, 0, 1}), 2, 2, 3, 2, InterpolationMode::Bilinear)[3], 1);
  // At equal sizes each sample falls exactly on a source pixel, so both modes must return the
  // input unchanged.
  const Bytes src = testing::random_bytes(13 * 7 * 3, 1);
  EXPECT_EQ(run(src, 13, 7, 13, 7, InterpolationMode::Bilinear), src);
  EXPECT_EQ(run(src, 13, 7, 13, 7, InterpolationMode::Nearest), src);
}

// The vector bilinear row equals the 64-bit definition on every target.
TEST(Bilinear, VectorRowMatchesScalar) {
  testing::for_each_simd_target([&](const char* target) {
    for (std::size_t ch : {3u, 4u}) {
      for (auto [sw, dw] : std::vector<std::pair<std::size_t, std::size_t>>{
               {2, 1}, {2, 3}, {5, 17}, {17, 5}, {16, 15}, {33, 34}, {640, 211}, {1921, 640}}) {
        SCOPED_TRACE(::testing::Message() << target << " C=" << ch << " " << sw << "->" << dw);
        const auto cols = make_bilinear_columns(sw, dw, ch);
        // Different seeds for the upper and lower row, so a kernel that swaps them or ignores one
        // gives other bytes.
        const Bytes up = testing::random_bytes(sw * ch, static_cast<std::uint32_t>(sw)), lo = testing::random_bytes(sw * ch, 99);
        // Takes in weight 0 and weight 16384 as well as values between, since the ends are where
        // one row should drop out.
        for (std::int32_t wy1 : {0, 1, 8192, 12345, 16384}) {
          Bytes want(dw * ch), got(dw * ch);
          bilinear_row_scalar(cols, up.data(), lo.data(), wy1, want.data());
          bilinear_row(cols, up.data(), lo.data(), wy1, got.data());
          EXPECT_EQ(got, want) << wy1;
        }
      }
    }
  });
}

TEST(Bilinear, OnePixelSourceReadsOnlyThatPixel) {
  // The kernel itself (not reachable through the front end) stays in bounds.
  const Bytes src = {9, 8, 7};
  // Room for 4 x 3 pixels. Each of them has to repeat the single source pixel, whatever the
  // weights are, because no other pixel exists to blend in.
  Bytes dst(4 * 3 * 3);
  resize_bilinear_u8_nch<3>(src.data(), 1, 1, dst.data(), 4, 3);
  for (std::size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(dst[i], src[i % 3]);
}

// At half size a sample centre falls at (x + 0.5) * 2 - 0.5 = 2x + 0.5, midway between two
// columns, and likewise for rows. All four weights are then equal and bilinear is the mean of a 2
// x 2 block, so exact equality is required.
TEST(Exact2x, ReductionEqualsGeneralBilinear) {
  for (auto [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{{2, 2}, {4, 6}, {66, 18}, {130, 34}, {97 * 2, 41 * 2}}) {
    const Bytes src = testing::random_bytes(w * h * 3, static_cast<std::uint32_t>(w * h));
    Bytes general(w / 2 * h / 2 * 3);
    // Computed once, outside the target loop, so the output of each target is held against the
    // same bytes.
    resize_bilinear_u8_nch<3>(src.data(), w, h, general.data(), w / 2, h / 2);
    testing::for_each_simd_target([&](const char* target) {
      Bytes fast(general.size());
      box_halve_rgb_u8(src.data(), w, h, fast.data());
      EXPECT_EQ(fast, general) << target << " " << w << "x" << h;
    });
  }
}

TEST(Exact2x, EnlargementWithinOneAboveBilinear) {
  const Bytes edge = gray_row({0, 255});
  Bytes up(4 * 2 * 3);
  // Called directly, as the front end refuses a bilinear source one row high. The inner pixels
  // weigh 3 to 1: 63.75 becomes 64, while 191.25 becomes 192 instead of 191, a case of the
  // one-above tolerance below.
  bilinear_double_rgb_u8(edge.data(), up.data(), 2, 1);
  EXPECT_EQ(up, gray_row({0, 64, 192, 255, 0, 64, 192, 255}));
  for (auto [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{{2, 2}, {3, 5}, {17, 65}, {40, 66}, {101, 130}}) {
    const Bytes src = testing::random_bytes(w * h * 3, static_cast<std::uint32_t>(w + h));
    Bytes general(4 * w * h * 3);
    resize_bilinear_u8_nch<3>(src.data(), w, h, general.data(), 2 * w, 2 * h);
    // Goes through the front end, so the test also covers the size check that selects the doubling
    // kernel.
    const Bytes fast = run(src, w, h, 2 * w, 2 * h, InterpolationMode::Bilinear);
    for (std::size_t i = 0; i < fast.size(); ++i) {
      // The sum is computed as int, so a general value of 255 gives 256 here and does not wrap to
      // 0.
      ASSERT_TRUE(fast[i] == general[i] || fast[i] == general[i] + 1) << w << "x" << h << " at " << i;
    }
    // The first output pixel is centred at 0.5 / 2 - 0.5 = -0.25, outside the first source centre,
    // so with edges repeated it equals the source pixel.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(fast[c], src[c]);  // corners
  }
}

TEST(Exact2x, RowKernelsMatchScalar) {
  testing::for_each_simd_target([&](const char* target) {
    // For halving, n counts output pixels; for the horizontal doubling it counts input pixels. The
    // values lie on both sides of 16 and 64, so a kernel working in such blocks meets full blocks
    // as well as short tails.
    for (std::size_t n : {1u, 2u, 15u, 16u, 17u, 18u, 33u, 64u, 65u, 257u}) {
      SCOPED_TRACE(::testing::Message() << target << " n=" << n);
      const Bytes a = testing::random_bytes(6 * n, 5), b = testing::random_bytes(6 * n, 6);
      Bytes want(3 * n), got(3 * n);
      box_halve_row_scalar(a.data(), b.data(), want.data(), n);
      box_halve_row(a.data(), b.data(), got.data(), n);
      EXPECT_EQ(got, want);
      Bytes hw(6 * n), hg(6 * n);
      bilinear_double_hrow_scalar(a.data(), hw.data(), n);
      bilinear_double_hrow(a.data(), hg.data(), n);
      EXPECT_EQ(hg, hw);
      // The vertical step fills two output rows from two input rows and takes its length in bytes,
      // 6 * n, not in pixels.
      Bytes wa(6 * n), wb(6 * n), ga(6 * n), gb(6 * n);
      bilinear_double_vrows_scalar(a.data(), b.data(), wa.data(), wb.data(), 6 * n);
      bilinear_double_vrows(a.data(), b.data(), ga.data(), gb.data(), 6 * n);
      EXPECT_EQ(ga, wa);
      EXPECT_EQ(gb, wb);
    }
  });
}

TEST(FrontEnd, SizeErrorsAndEmptyTargets) {
  struct Case {
    std::size_t sw, sh, dw, dh;
    InterpolationMode mode;
    bool ok;
    std::size_t expect_c;  // third payload of the error
  };
  // The row from 0x0 to 0x3 succeeds because an empty target is settled before the source is
  // looked at. A 5x1 source fails for Bilinear with minimum 2 but passes for Nearest, which has no
  // such minimum.
  const std::vector<Case> cases = {
      {4, 0, 5, 3, InterpolationMode::Bilinear, false, 1}, {0, 0, 0, 3, InterpolationMode::Bilinear, true, 0},
      {4, 4, 0, 3, InterpolationMode::Lanczos, true, 0},   {0, 4, 2, 2, InterpolationMode::Nearest, false, 1},
      {5, 1, 7, 3, InterpolationMode::Bilinear, false, 2}, {5, 1, 7, 3, InterpolationMode::Nearest, true, 0},
      {1, 1, 2, 2, InterpolationMode::Bilinear, false, 2}, {1, 1, 3, 2, InterpolationMode::Bicubic, true, 0},
  };
  for (const auto& c : cases) {
    const Img s = zeros(c.sw, c.sh);
    Img d = zeros(c.dw, c.dh);
    const auto r = resize_fast_u8_aa(s, d, c.mode, true);
    EXPECT_EQ(r.has_value(), c.ok) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
    // The error may only be read when there is one; reading it from a successful result is
    // undefined.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), image::ImageError::invalid_image_size(c.sw, c.sh, c.expect_c, c.expect_c));
    }
  }
  EXPECT_EQ(image::ImageError::invalid_image_size(4, 0, 1, 1).message(), "Invalid image size (4, 0) mismatch (1, 1)");
}

TEST(FrontEnd, AntialiasOnlyShapesShrinkingCubicAndLanczos) {
  const Bytes src = testing::random_bytes(24 * 20 * 3, 3);
  for (auto mode : {InterpolationMode::Bilinear, InterpolationMode::Nearest, InterpolationMode::Lanczos,
                    InterpolationMode::Bicubic}) {
    const bool shapes = mode == InterpolationMode::Lanczos || mode == InterpolationMode::Bicubic;
    // 24x20 to 9x7 shrinks both axes, so the flag must change the bytes for exactly the two modes
    // with a widening kernel. The 50x41 target below enlarges both axes, where it must change
    // nothing.
    EXPECT_EQ(run(src, 24, 20, 9, 7, mode, true) != run(src, 24, 20, 9, 7, mode, false), shapes);
    EXPECT_EQ(run(src, 24, 20, 50, 41, mode, true), run(src, 24, 20, 50, 41, mode, false));
  }
}

TEST(FrontEnd, SameBytesAtOneThread) {
  const Bytes src = testing::random_bytes(301 * 203 * 3, 4);
  for (auto mode : {InterpolationMode::Bilinear, InterpolationMode::Nearest, InterpolationMode::Lanczos,
                    InterpolationMode::Bicubic}) {
    // Destination rows go in groups of at most 16.
    for (auto [dw, dh] : std::vector<std::pair<std::size_t, std::size_t>>{{100, 67}, {602, 406}, {150, 101}, {333, 17}}) {
      testing::expect_thread_invariant(dh, 16, [&] { return run(src, 301, 203, dw, dh, mode); });
    }
  }
}

}  // namespace
}  // namespace mivra::imgproc::resize
