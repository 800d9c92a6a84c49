/*
 * Checks the SIFT parameter rules and the scale-space passes against hand-worked values and
 * reference computations. The row kernels are tested first: scalar results are computed once and
 * the dispatched forms are compared with them on the SIMD targets. The full passes build on that,
 * with the horizontal pass held to a direct evaluation on reflected columns and the banded pass
 * held to the two separate passes. Comparisons are exact where the order of rounded operations is
 * fixed, and use a tolerance only where rounding may differ.
 */
#include "mivra/features/sift/scalespace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/features/sift/params.hpp"
#include "mivra/imgproc/padding/reflect101.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::features::sift {
namespace {

// Fixed seeds make the planes repeatable from run to run, so a failing size can be reproduced.
// Values cover the 0..255 scale the passes work on.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 255.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

TEST(SiftParams, DefaultLayerSigmasAndKernelSizes) {
  const SiftConfig cfg;
  const std::vector<double> sig = cfg.layer_sigmas();
  // The first entry is the base sigma; the others are the extra blur from one layer to the next.
  // For example, 1.2262735 is sqrt(s^2 - 1.6^2) with s = 1.6 * 2^(1/3), because the variances of
  // successive Gaussian blurs add.
  const double want[] = {1.6, 1.2262735, 1.5450078, 1.9465878, 2.4525470, 3.0900156};
  ASSERT_EQ(sig.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(sig[i], want[i], 5e-7) << i;
  // The sizes start at layer 1, hence the i - 1 below. The last one shows the step to an odd
  // length: 8 * 3.0900156 + 1 = 25.72 rounds to 26, and OR 1 makes it 27.
  const std::size_t sizes[] = {11, 13, 17, 21, 27};
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(kernel_size(sig[i]), sizes[i - 1]) << i;

  // The expected values are sqrt(1.6^2 - 1.0^2) with upsampling and sqrt(1.6^2 - 0.5^2) without:
  // the blur already present in the input is subtracted, and it doubles when the image is
  // enlarged.
  EXPECT_NEAR(base_sigma(1.6, true), 1.2489997, 1e-6);
  EXPECT_NEAR(base_sigma(1.6, false), 1.5198685, 1e-6);
  EXPECT_EQ(kernel_size(base_sigma(1.6, true)), 11u);
  EXPECT_EQ(kernel_size(base_sigma(1.6, false)), 13u);
}

TEST(SiftParams, SmallSigmaAndTiesToEven) {
  // sigma 0.5 with upsampling: the base blur falls back to sqrt(0.01) = 0.1,
  // 8 * 0.1 + 1 = 1.8 rounds to 2, OR 1 gives 3 taps.
  EXPECT_EQ(base_sigma(0.5, true), static_cast<double>(std::sqrt(0.01f)));
  EXPECT_EQ(kernel_size(base_sigma(0.5, true)), 3u);
  // 0.1875 and 0.3125 are exact in binary, so 8 * sigma + 1 gives true ties at 2.5 and 3.5 rather
  // than values slightly off them.
  EXPECT_EQ(kernel_size(0.1875), 3u);  // 2.5 -> 2 -> 3
  EXPECT_EQ(kernel_size(0.3125), 5u);  // 3.5 -> 4 -> 5
  // Converting a huge or NaN double directly to an integer is undefined in C++, so both outcomes
  // are pinned here: saturation at the largest size, and a single tap for NaN.
  EXPECT_EQ(kernel_size(1e300), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(kernel_size(std::nan("")), 1u);
}

TEST(SiftParams, OctaveCountAndThreshold) {
  // The counts fit round(log2(shorter side) - 2), plus one with upsampling and not below one: 480
  // gives 6.91, so 7, and 40 gives 3.32, so 3 + 1 = 4. A 1x1 image would come out negative and
  // still gets one octave.
  EXPECT_EQ(octave_count(1280, 960, true), 9u);
  EXPECT_EQ(octave_count(640, 480, false), 7u);
  EXPECT_EQ(octave_count(40, 40, true), 4u);
  EXPECT_EQ(octave_count(1, 1, false), 1u);
  EXPECT_EQ(detection_threshold(SiftConfig{}), 1.0f);
}

TEST(SiftParams, ValidationOrderAndTexts) {
  struct Case {
    SiftConfig cfg;
    std::size_t max_octaves;
    const char* text;
  };
  const double nan = std::nan("");
  // The first case breaks the layer count, the thresholds, the sigma and max_octaves together and
  // expects only the layer message, which fixes that check as the first. The texts are compared in
  // full, including how -0, NaN and inf are printed.
  const Case cases[] = {
      {{0, 0, nan, nan, 0.0}, 0, "invalid SIFT configuration: n_octave_layers must be non-zero"},
      {{0, 3, 0.04, 10, 0.0}, 1, "invalid SIFT configuration: sigma must be finite and positive, got 0"},
      {{0, 3, 0.04, 10, -0.0}, 1, "invalid SIFT configuration: sigma must be finite and positive, got -0"},
      {{0, 3, 0.04, 10, -1.0}, 1, "invalid SIFT configuration: sigma must be finite and positive, got -1"},
      {{0, 3, 0.04, 10, nan}, 1, "invalid SIFT configuration: sigma must be finite and positive, got NaN"},
      {{0, 3, 0.04, 10, INFINITY}, 1, "invalid SIFT configuration: sigma must be finite and positive, got inf"},
      {{0, 3, INFINITY, 10, 1.6}, 1, "invalid SIFT configuration: contrast and edge thresholds must be finite"},
      {{0, 3, 0.04, nan, 1.6}, 1, "invalid SIFT configuration: contrast and edge thresholds must be finite"},
      {{0, 3, 0.04, 10, 1.6}, 0,
       "invalid SIFT configuration: max_octaves must be non-zero; use usize::MAX for unlimited"},
      {{0, 3, 0.04, 10, 1e6}, 1,
       "invalid SIFT configuration: sigma 1000000 needs Gaussian kernels wider than 65535 taps"},
  };
  for (const Case& c : cases) {
    auto r = c.cfg.validate(c.max_octaves);
    // ASSERT leaves the test here if validation unexpectedly succeeds, so error() is not called on
    // a result that holds none.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE((SiftConfig{0, 3, -1.0, -5.0, 5e-324}.validate(1).has_value()));  // subnormal sigma, negative thresholds

  // The length is a minimum: 99 elements fail for 10x10 while 101 pass. Zero dimensions need their
  // own check, since 0 * 3 = 0 elements would satisfy any length, and the overflow must be caught
  // before the product is compared.
  EXPECT_EQ(validate_source(99, 10, 10).error().message(), "source has 99 elements, need 100 for 10x10");
  EXPECT_EQ(validate_source(5, 0, 3).error().message(), "invalid SIFT configuration: image dimensions must be non-zero");
  EXPECT_EQ(validate_source(5, SIZE_MAX, 3).error().message(), "invalid SIFT configuration: image dimensions overflow");
  EXPECT_TRUE(validate_source(101, 10, 10).has_value());
}

TEST(SiftScaleSpace, KernelIsSymmetricAndNormalised) {
  for (std::size_t len : {1u, 3u, 11u, 27u}) {
    const auto k = gaussian_kernel_f32(len, 1.7);
    ASSERT_EQ(k.size(), len);
    // Exact equality is expected because taps at equal distance from the centre have the same
    // squared offset, hence the same weight.
    for (std::size_t i = 0; i < len; ++i) EXPECT_EQ(k[i], k[len - 1 - i]);
    // The 0.0 start value makes the sum run in double, so the tolerance covers the rounding of the
    // taps to float and not that of the summation.
    EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0), 1.0, 1e-6);
  }
  // One tap has no outer weights, so S = 0 and the centre is 1 / (2 * 0 + 1), exactly 1.
  EXPECT_EQ(gaussian_kernel_f32(1, 2.0)[0], 1.0f);
  EXPECT_THROW(gaussian_kernel_f32(3, 0.0), std::logic_error);
}

TEST(SiftScaleSpace, UpsampleRule) {
  // Constant planes stay constant; edges copy the edge pixels; interior is the
  // 1/4, 3/4 rule.
  const std::vector<float> c(6 * 5, 42.5f);
  std::vector<float> tmp(5 * 12), up(12 * 10);
  upsample2x(c.data(), 6, 5, tmp.data(), up.data());
  for (float v : up) EXPECT_EQ(v, 42.5f);

  const std::vector<float> row = {0, 4, 8, 100};
  std::vector<float> t2(8), u2(2 * 8);
  upsample2x(row.data(), 4, 1, t2.data(), u2.data());
  // The outputs between 8 and 100 are 0.75 * 8 + 0.25 * 100 = 31 and 0.25 * 8 + 0.75 * 100 = 77.
  // These products are exact in float, so equality is safe to demand. The source has one row, so
  // both output rows are copies of it.
  const float want[] = {0, 1, 3, 5, 7, 31, 77, 100};
  for (std::size_t x = 0; x < 8; ++x) {
    EXPECT_EQ(u2[x], want[x]) << x;
    EXPECT_EQ(u2[8 + x], want[x]) << x;
  }
}

TEST(SiftScaleSpace, DownsampleTakesEvenSamples) {
  std::vector<float> src(7 * 5);
  std::iota(src.begin(), src.end(), 0.0f);
  std::vector<float> dst(3 * 2);
  downsample(src.data(), 7, 5, dst.data());
  // Samples equal their own index, so 14 is row 2, column 0 of a 7-wide plane. Halving 7x5 gives
  // 3x2, which leaves out column 6 and row 4.
  const float want[] = {0, 2, 4, 14, 16, 18};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(dst[i], want[i]);
}

// The dispatched rows equal the scalar definitions bit for bit, at widths
// around every vector length.
TEST(SiftScaleSpace, VectorRowsEqualScalarRows) {
  const auto k = gaussian_kernel_f32(13, 1.9);
  const std::size_t r = 6;
  for (std::size_t n : {1u, 3u, 7u, 15u, 16u, 17u, 33u, 63u, 64u, 65u, 131u, 1001u}) {
    // The extra 2r values serve both forms: the sequential row reads up to r + r taps past its
    // output index, and the folded row needs r columns on either side of [r, r + n).
    const auto p = noise(n + 2 * r, static_cast<unsigned>(n));
    // The folded buffer is prefilled with -1, so a write outside [r, r + n) would show up when the
    // whole buffers are compared.
    std::vector<float> b(n), fb(n + 2 * r, -1);
    detail::h_sequential_scalar(p.data(), k.data(), k.size(), b.data(), n);
    detail::h_folded_scalar(p.data(), k.data() + r, r, fb.data(), r, r + n);

    std::vector<std::vector<float>> rows;
    for (unsigned i = 0; i < 2 * r + 1; ++i) rows.push_back(noise(n, 100 + i));
    std::vector<const float*> below(r + 1), above(r + 1);
    for (std::size_t j = 0; j <= r; ++j) {
      // Row r is the centre, so below[0] and above[0] are the same row and j counts outwards, down
      // to row 0 and up to row 2r.
      below[j] = rows[r + j].data();
      above[j] = rows[r - j].data();
    }
    const auto prev = noise(n, 7);
    std::vector<float> vb(n), db(n);
    detail::v_row_scalar(below.data(), above.data(), k.data() + r, r, n, vb.data(), prev.data(), db.data());
    testing::for_each_simd_target([&] {
      SCOPED_TRACE(::testing::Message() << "n=" << n);
      std::vector<float> a(n), fa(n + 2 * r, -1), va(n), da(n);
      detail::h_sequential(p.data(), k.data(), k.size(), a.data(), n);
      testing::expect_same_bytes(a, b);
      detail::h_folded(p.data(), k.data() + r, r, fa.data(), r, r + n);
      testing::expect_same_bytes(fa, fb);
      detail::v_row(below.data(), above.data(), k.data() + r, r, n, va.data(), prev.data(), da.data());
      testing::expect_same_bytes(va, vb);
      testing::expect_same_bytes(da, db);
    });
  }
}

// The sequential horizontal pass against its definition on reflected columns,
// from the narrowest row that still has an interior to rows long enough to
// read their interior in place, on every target.
TEST(SiftScaleSpace, SequentialPassEqualsDefinition) {
  const auto k = gaussian_kernel_f32(17, 2.0);
  const std::ptrdiff_t r = 8;
  // 17 is the smallest width with 2r < w for r = 8 and leaves one column, x = 8, whose taps all
  // lie inside the row.
  for (std::size_t w : {17u, 18u, 24u, 25u, 97u, 127u, 128u, 129u, 150u, 301u}) {
    const std::size_t h = 3;
    const auto src = noise(w * h, static_cast<unsigned>(w));
    std::vector<float> want(w * h);
    for (std::size_t y = 0; y < h; ++y) {
      const float* row = src.data() + y * w;
      // Indices are signed because taps left of the row are negative: for x = 0 the first tap is
      // at -8, which reflects to column 8.
      const auto at = [&](std::ptrdiff_t x) { return row[imgproc::padding::reflect101(x, static_cast<std::ptrdiff_t>(w))]; };
      for (std::size_t x = 0; x < w; ++x) {
        const auto base = static_cast<std::ptrdiff_t>(x) - r;
        float acc = k[0] * at(base);
        for (std::ptrdiff_t t = 1; t <= 2 * r; ++t) acc = std::fma(k[static_cast<std::size_t>(t)], at(base + t), acc);
        want[y * w + x] = acc;
      }
    }
    testing::for_each_simd_target([&] {
      std::vector<float> got(w * h);
      blur_h_f32_mode(src.data(), got.data(), w, h, k, false);
      testing::expect_same_bytes(got, want);
    });
  }
}

// Two vertical rows at once give each row's single-row values, from a column
// offset and at widths around the vector lengths, on every target.
TEST(SiftScaleSpace, RowPairEqualsSingleRows) {
  const auto k = gaussian_kernel_f32(17, 2.0);
  const std::size_t r = 8, col = 3;
  for (std::size_t n : {1u, 7u, 16u, 31u, 32u, 33u, 64u, 97u, 256u}) {
    std::vector<std::vector<float>> rows;
    // Two neighbouring output rows with radius r together touch 2r + 2 source rows, here 18. Each
    // is col values longer than the output, so the kernel can start reading at the offset.
    for (unsigned i = 0; i < 2 * r + 2; ++i) rows.push_back(noise(n + col, 300 + i));
    std::vector<const float*> ptrs;
    for (const auto& row : rows) ptrs.push_back(row.data());
    const auto prev0 = noise(n, 8), prev1 = noise(n, 9);
    std::vector<float> want[2], want_dog[2];
    for (std::size_t q = 0; q < 2; ++q) {
      std::vector<const float*> below(r + 1), above(r + 1);
      for (std::size_t j = 0; j <= r; ++j) {
        // q moves the centre from row r to row r + 1, so the indices run from 0 for q = 0, j = r
        // up to 2r + 1 for q = 1, j = r. The offset is added here because v_row_scalar takes no
        // column argument.
        below[j] = ptrs[r + q + j] + col;
        above[j] = ptrs[r + q - j] + col;
      }
      want[q].resize(n);
      want_dog[q].resize(n);
      detail::v_row_scalar(below.data(), above.data(), k.data() + r, r, n, want[q].data(), q ? prev1.data() : prev0.data(),
                           want_dog[q].data());
    }
    // The generic parameter lets the scalar and the dispatched pair go through identical checks
    // against the single-row results.
    const auto check = [&](auto pair) {
      std::vector<float> o0(n), o1(n), d0(n), d1(n), p0(n), p1(n);
      pair(ptrs.data(), col, k.data() + r, r, n, o0.data(), o1.data(), prev0.data(), prev1.data(), d0.data(), d1.data());
      testing::expect_same_bytes(o0, want[0]);
      testing::expect_same_bytes(o1, want[1]);
      testing::expect_same_bytes(d0, want_dog[0]);
      testing::expect_same_bytes(d1, want_dog[1]);
      // Without the DoG.
      pair(ptrs.data(), col, k.data() + r, r, n, p0.data(), p1.data(), nullptr, nullptr, nullptr, nullptr);
      testing::expect_same_bytes(p0, want[0]);
      testing::expect_same_bytes(p1, want[1]);
    };
    check(detail::v_row_pair_scalar);
    testing::for_each_simd_target([&] { check(detail::v_row_pair); });
  }
}

TEST(SiftScaleSpace, FoldedModeChangesOnlyInteriorRounding) {
  const std::size_t w = 97, h = 5;
  const auto src = noise(w * h, 3);
  const auto k = gaussian_kernel_f32(17, 2.0);
  std::vector<float> seq(w * h), fold(w * h);
  blur_h_f32_mode(src.data(), seq.data(), w, h, k, false);
  blur_h_f32_mode(src.data(), fold.data(), w, h, k, true);
  bool any_differs = false;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float a = seq[y * w + x], b = fold[y * w + x];
      // Columns 0 to 7 and 89 to 96 have taps beyond the row. They use the same sequential sum in
      // both modes, so they must match exactly; only the 81 columns between may round differently.
      if (x < 8 || x >= w - 8) {
        EXPECT_EQ(a, b);
      } else {
        EXPECT_NEAR(a, b, 1e-4f);
        any_differs |= a != b;
      }
    }
  }
  // Without this check the test would also pass if the folded flag were ignored.
  EXPECT_TRUE(any_differs);
}

TEST(SiftScaleSpace, NarrowAndShortPlanes) {
  // One pixel wide: every tap reads the pixel, so the blur keeps it.
  const auto k = gaussian_kernel_f32(11, 1.25);
  // The three rows differ, so mixing between rows would show. The tolerance is there because the
  // float taps need not sum to exactly 1.
  const std::vector<float> col = {10, 20, 30};
  std::vector<float> out(3);
  blur_h_f32_mode(col.data(), out.data(), 1, 3, k, false);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(out[i], col[i], 1e-4f);
  // A kernel wider than the row uses repeated reflection; a constant row stays.
  const std::vector<float> c(3 * 4, 9.0f);
  // The radius of 5 exceeds both the width of 3 and the height of 4, so a single reflection can
  // still land outside the plane in either direction.
  std::vector<float> o(3 * 4), o2(3 * 4);
  blur_h_f32_mode(c.data(), o.data(), 3, 4, k, false);
  blur_v_f32(c.data(), o2.data(), 3, 4, k);
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_NEAR(o[i], 9.0f, 1e-4f);
    EXPECT_NEAR(o2[i], 9.0f, 1e-4f);
  }
}

TEST(SiftScaleSpace, VerticalPassWritesTheDog) {
  const std::size_t w = 40, h = 23;
  const auto src = noise(w * h, 5), prev = noise(w * h, 6);
  const auto k = gaussian_kernel_f32(9, 1.3);
  std::vector<float> out(w * h), dog(w * h), plain(w * h);
  blur_v_f32(src.data(), out.data(), w, h, k, prev.data(), dog.data());
  blur_v_f32(src.data(), plain.data(), w, h, k);
  EXPECT_EQ(out, plain);
  // The DoG is one float subtraction of the already rounded output, so it can be compared exactly.
  for (std::size_t i = 0; i < w * h; ++i) EXPECT_EQ(dog[i], out[i] - prev[i]);
}

}  // namespace
}  // namespace mivra::features::sift

namespace mivra::features::sift {
namespace {

// The banded pass gives the values of the two separate passes, whatever the
// thread count (which sets the band height). Planes of 2^14 pixels and more
// split into bands across threads; smaller ones run on the calling thread.
TEST(SiftScaleSpace, BandedPassEqualsSeparatePasses) {
  struct Size {
    std::size_t w, h, len;
  };
  // The list mixes planes on both sides of 2^14 pixels (130x130 is 16900, 64x100 is 6400) with
  // radii larger than the plane, such as 150 for 90x70, and a one-tap kernel with radius 0.
  const Size sizes[] = {{1, 1, 11}, {3, 2, 11}, {5, 40, 27}, {37, 9, 13}, {64, 100, 27}, {301, 77, 17},
                        {640, 250, 21}, {130, 130, 3}, {200, 90, 1}, {90, 70, 301}, {33, 700, 129},
                        {20, 20, 65}};
  for (const Size& s : sizes) {
    const auto src = noise(s.w * s.h, static_cast<unsigned>(s.w + s.h));
    const auto prev = noise(s.w * s.h, 99);
    const auto k = gaussian_kernel_f32(s.len, 0.3 * static_cast<double>(s.len));
    for (bool folded : {false, true}) {
      std::vector<float> tmp(s.w * s.h), want(s.w * s.h), want_dog(s.w * s.h);
      // The reference runs in this order because the vertical pass reads the finished horizontal
      // plane; the DoG then comes from the vertical output and prev.
      blur_h_f32_mode(src.data(), tmp.data(), s.w, s.h, k, folded);
      blur_v_f32(tmp.data(), want.data(), s.w, s.h, k, prev.data(), want_dog.data());
      SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " folded " << folded);
      // The blurred plane, its DoG, and the blur without a DoG, end to end.
      const auto banded = [&] {
        // One buffer holds three planes back to back: blur at 0, DoG at w * h, and the blur
        // without DoG at 2 * w * h. A single comparison then covers both calls, and expected is
        // assembled in the same order.
        std::vector<float> out(3 * s.w * s.h);
        blur_hv_f32(src.data(), out.data(), s.w, s.h, k, folded, prev.data(), out.data() + s.w * s.h);
        blur_hv_f32(src.data(), out.data() + 2 * s.w * s.h, s.w, s.h, k, folded);
        return out;
      };
      std::vector<float> expected = want;
      expected.insert(expected.end(), want_dog.begin(), want_dog.end());
      expected.insert(expected.end(), want.begin(), want.end());
      testing::expect_same_bytes(banded(), expected);
      {
        // The inner braces end the limit's lifetime before the thread-invariance check below.
        const core::ScopedThreadLimit three(3);
        testing::expect_same_bytes(banded(), expected);
      }
      if (s.w * s.h >= (std::size_t{1} << 14)) testing::expect_thread_invariant(s.w * s.h, (1 << 14) - 1, banded);
    }
  }
}

}  // namespace
}  // namespace mivra::features::sift
