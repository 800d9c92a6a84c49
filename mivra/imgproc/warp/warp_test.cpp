/*
 * Checks affine and perspective warps of 8-bit images with 1, 3 or 4 channels, from cases worked
 * by hand up to byte-for-byte comparison with scalar code. The matrices are forward maps from
 * source to destination; the warp inverts them and finds a source position for a destination
 * pixel, with 0 written where that position lies outside. Two shared matrix lists feed both the
 * vector-against-scalar and the channel tests, and affine_by_rows gives a second reference built
 * from the span and clamped-sampling functions. Other tests place sources beside inaccessible
 * memory to catch stray reads, or vary the thread count. Many destinations start with a non-zero
 * fill, so a pixel the warp forgets to write shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/warp/affine.hpp"
#include "mivra/imgproc/simd/vbmi.hpp"
#include "mivra/imgproc/warp/internal/fast.hpp"
#include "mivra/testing/guarded_bytes.hpp"
#include "mivra/imgproc/warp/kernels.hpp"
#include "mivra/imgproc/warp/perspective.hpp"
#include "mivra/imgproc/warp/span.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::warp {
namespace {

template <std::size_t C>
using Img = image::Image<std::uint8_t, C>;

template <std::size_t C>
Img<C> filled(std::size_t w, std::size_t h, std::uint8_t v) {
  return Img<C>::from_size_val({w, h}, v).value();
}

// Copies the pixels into a vector, so two images compare with one EXPECT_EQ and the copy does not
// depend on the image's lifetime.
template <std::size_t C>
std::vector<std::uint8_t> bytes(const Img<C>& img) {
  return {img.as_slice().begin(), img.as_slice().end()};
}

// Channels are interleaved, so channel c of column x sits at x * C + c within the row. Nothing
// here checks the ranges; callers keep x, y and c inside the image.
template <std::size_t C>
std::uint8_t at(const Img<C>& img, std::size_t x, std::size_t y, std::size_t c = 0) {
  return img.row(y)[x * C + c];
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Rotation by `deg` about (cx, cy) with scale s, plus a shift.
std::array<float, 6> rotation(float deg, float s, float cx, float cy, float tx = 0, float ty = 0) {
  // The angle is handled in double and narrowed once, after the scale is multiplied in, so c and n
  // already contain s. The translation terms keep (cx, cy) fixed: c * cx + n * cy + (1 - c) * cx -
  // n * cy = cx. For 90 degrees about (25, 25) this gives about {0, 1, 0, -1, 0, 50}, which sends
  // (25, 25) to itself.
  const double a = deg * 3.14159265358979 / 180.0;
  const float c = static_cast<float>(std::cos(a) * s), n = static_cast<float>(std::sin(a) * s);
  return {c, n, (1 - c) * cx - n * cy + tx, -n, c, n * cx + (1 - c) * cy + ty};
}

// The span is the half-open range of columns i below n for which 0 <= ax * i + bx < wx and 0 <= ay
// * i + by < hy. With {1, 0, 10, 0.25, -1, 5}, x allows 0 to 9 and y allows 4 to 23, so the result
// is {4, 10}. Wherever no column qualifies, including NaN input, the expected value is exactly {0,
// 0}, because Span is compared as a whole.
TEST(AffineValidSpan, Cases) {
  struct Case {
    float ax, bx, wx, ay, by, hy;
    std::size_t n;
    Span want;
  };
  const Case cases[] = {
      {1, 0, 10, 0, 0, 5, 20, {0, 10}},        // identity row, wider destination
      {1, -0.5f, 10, 0, 3, 5, 20, {1, 11}},     // column 0 maps to -0.5
      {-1, 9.5f, 10, 0, 0, 5, 20, {0, 10}},     // mirrored: 9.5 .. 0.5
      {0.5f, 2, 10, 0, 0, 5, 100, {0, 16}},     // 2 + 0.5 i < 10
      {1, 0, 10, 0, -0.5f, 5, 20, {0, 0}},      // row above the source
      {1, 0, 10, 0, 5, 5, 20, {0, 0}},          // row at the height: outside
      {1e-13f, 3, 10, 0, 0, 5, 20, {0, 20}},    // slope below eps counts as 0
      {0, -1, 10, 0, 0, 5, 20, {0, 0}},
      {0, 10, 10, 0, 0, 5, 20, {0, 0}},
      {1, 0, 10, 0.25f, -1, 5, 40, {4, 10}},    // both axes narrow the span
      {1, 0, 10, -0.5f, 4, 5, 40, {0, 9}},      // 4 - 0.5 i >= 0 up to i = 8
      {kNaN, 0, 10, 0, 0, 5, 20, {0, 0}},
      {1, kNaN, 10, 0, 0, 5, 20, {0, 0}},
      {1e30f, 0, 10, 0, 0, 5, 20, {0, 1}},
      {1, -1e30f, 10, 0, 0, 5, 20, {0, 0}},
  };
  for (const Case& c : cases) {
    // The last argument is the slope threshold: at 1e-12 the 1e-13 case counts as a constant 3,
    // inside for all 20 columns. affine_by_rows passes the same value.
    EXPECT_EQ(affine_valid_span(c.ax, c.bx, c.wx, c.ay, c.by, c.hy, c.n, 1e-12f), c.want)
        << c.ax << " " << c.bx << " " << c.ay << " " << c.by;
  }
}

TEST(WarpAffine, IdentityCopiesAndWiderDestinationIsZeroBeyondSource) {
  const auto src = testing::random_image<std::uint8_t, 3>(13, 9, 1);
  // The fill of 7 differs from the 0 expected outside the source, so the wide case below proves
  // that the outside is written and not just left alone.
  auto same = filled<3>(13, 9, 7);
  ASSERT_TRUE(warp_affine_u8<3>(src, same, {1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(bytes(same), bytes(src));

  auto wide = filled<3>(20, 12, 7);
  ASSERT_TRUE(warp_affine_u8<3>(src, wide, {1, 0, 0, 0, 1, 0}));
  for (std::size_t y = 0; y < 12; ++y) {
    for (std::size_t x = 0; x < 20; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const std::uint8_t want = (x < 13 && y < 9) ? at(src, x, y, c) : 0;
        ASSERT_EQ(at(wide, x, y, c), want) << x << "," << y;
      }
    }
  }
}

// Column x samples position x - 0.5, so column 1 blends 10 and 21 to 15.5, stored as 16, and
// column 2 blends 21 and 30 to 25.5, stored as 26: halves go up. Column 5 has no right neighbour,
// so the last pixel stands in for it and the result is a plain 50.
TEST(WarpAffine, HalfPixelShiftBlendsAndReplicatesTheLastColumn) {
  // Source row: 10, 21, 30, 40, 50; forward shift by +0.5 in x.
  auto src = Img<1>::new_({5, 1}, {10, 21, 30, 40, 50}).value();
  auto dst = filled<1>(7, 1, 99);
  ASSERT_TRUE(warp_affine_u8<1>(src, dst, {1, 0, 0.5f, 0, 1, 0}));
  // Column 0 maps to -0.5 (outside), column 5 to 4.5 (last column alone),
  // column 6 to 5.5 (outside).
  EXPECT_EQ(bytes(dst), (std::vector<std::uint8_t>{0, 16, 26, 35, 45, 50, 0}));
}

// A singular affine matrix is not an error, unlike in the perspective warp: the call succeeds and
// every destination pixel samples source position (0, 0). The second matrix has determinant 1 * 4
// - 2 * 2 = 0, and its shift of (3, 5) must have no effect on the result.
TEST(WarpAffine, SingularMatrixFillsWithTheFirstPixel) {
  const auto src = testing::random_image<std::uint8_t, 4>(6, 5, 2);
  for (const auto& m : {std::array<float, 6>{0, 0, 0, 0, 0, 0}, std::array<float, 6>{1, 2, 3, 2, 4, 5}}) {
    auto dst = filled<4>(8, 3, 7);
    ASSERT_TRUE(warp_affine_u8<4>(src, dst, m));
    for (std::size_t y = 0; y < 3; ++y) {
      for (std::size_t x = 0; x < 8; ++x) {
        for (std::size_t c = 0; c < 4; ++c) ASSERT_EQ(at(dst, x, y, c), at(src, 0, 0, c));
      }
    }
  }
}

// The two warps are given different kinds of emptiness, a source of width 0 and one of height 0.
// Both must succeed and overwrite the 9s with 5 * 5 * 3 = 75 zero bytes.
TEST(WarpAffine, EmptySourceGivesZerosAndEmptyDestinationIsFine) {
  const auto empty = filled<3>(0, 4, 0);
  auto dst = filled<3>(5, 5, 9);
  ASSERT_TRUE(warp_affine_u8<3>(empty, dst, {1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(bytes(dst), std::vector<std::uint8_t>(75, 0));
  auto none = filled<3>(0, 0, 0);
  ASSERT_TRUE(warp_affine_u8<3>(testing::random_image<std::uint8_t, 3>(4, 4, 3), none, {1, 0, 0, 0, 1, 0}));
  ASSERT_TRUE(warp_perspective_u8<3>(testing::random_image<std::uint8_t, 3>(4, 4, 3), none, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  auto dst2 = filled<3>(5, 5, 9);
  ASSERT_TRUE(warp_perspective_u8<3>(filled<3>(4, 0, 0), dst2, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(bytes(dst2), std::vector<std::uint8_t>(75, 0));
}

// Pins which matrices count as singular. When m8 squared exceeds float epsilon (about 1.2e-7), the
// determinant is first divided by m8 cubed: for 0.001 the square is 1e-6, and 1e-9 / 1e-9 = 1
// passes. For 0.0001 the square is 1e-8, so the raw 1e-12 is judged and refused. A NaN determinant
// must pass, so a caller cannot take success to mean that the inverse is finite.
TEST(InversePerspective, SingularityTest) {
  struct Case {
    std::array<float, 9> m;
    bool singular;
  };
  const float s3 = 0.001f, s4 = 0.0001f;
  const Case cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, false},
      {{1, 0, 0, 0, 1, 0, 0, 0, 0}, true},                    // m8 = 0, det 0
      {{s3, 0, 0, 0, s3, 0, 0, 0, s3}, false},                // det 1e-9 scaled by m8^3
      {{s4, 0, 0, 0, s4, 0, 0, 0, s4}, true},                 // m8^2 below epsilon: raw det 1e-12
      {{1, 2, 3, 2, 4, 6, 0, 0, 1}, true},                    // rank 2
      {{kNaN, 0, 0, 0, 1, 0, 0, 0, 1}, false},                // NaN determinant passes
  };
  for (const Case& c : cases) {
    auto inv = inverse_perspective_matrix(c.m);
    EXPECT_EQ(!inv.has_value(), c.singular) << c.m[0] << " " << c.m[8];
    if (!inv) {
      EXPECT_EQ(inv.error().message(), "Cannot compute the determinant: matrix is singular");
    }
  }
  // The forward map is x' = 2x + 4, y' = 4y + 8, so the inverse is x = 0.5x' - 2, y = 0.25y' - 2.
  auto inv = inverse_perspective_matrix({2, 0, 4, 0, 4, 8, 0, 0, 1}).value();
  const std::array<float, 9> want{0.5f, 0, -2, 0, 0.25f, -2, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(inv[i], want[i]) << i;
}

TEST(WarpPerspective, IdentityCopiesAndSingularLeavesDestinationUntouched) {
  const auto src = testing::random_image<std::uint8_t, 1>(17, 11, 4);
  auto dst = filled<1>(17, 11, 5);
  ASSERT_TRUE(warp_perspective_u8<1>(src, dst, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(bytes(dst), bytes(src));

  // The singular check has to come before any write: after the error, all 17 * 11 bytes must still
  // hold the fill of 5.
  auto untouched = filled<1>(17, 11, 5);
  auto r = warp_perspective_u8<1>(src, untouched, {1, 0, 0, 0, 1, 0, 0, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), image::ImageError::Kind::SingularMatrix);
  EXPECT_EQ(bytes(untouched), std::vector<std::uint8_t>(17 * 11, 5));
}

// The matrix is its own inverse, since the last row of its square is (1/16 - 1/16, 0, 1), and 1/16
// is exact in float, so the sampled positions below are exact too.
TEST(WarpPerspective, DenominatorChangingSignInARow) {
  // The inverse is exactly [[1,0,0],[0,1,0],[1/16,0,-1]]: w = x/16 - 1 is
  // negative left of column 16, zero at 16 and positive right of it.
  const auto src = testing::random_image<std::uint8_t, 1>(64, 40, 5);
  auto dst = filled<1>(64, 40, 7);
  ASSERT_TRUE(warp_perspective_u8<1>(src, dst, {1, 0, 0, 0, 1, 0, 0.0625f, 0, -1}));
  for (std::size_t y = 0; y < 40; ++y) {
    EXPECT_EQ(at(dst, 16, y), 0) << y;  // w = 0: not finite
    // Column 0 is left out because there x / w is 0 / -1 = -0, which still counts as inside; from
    // column 1 on, x / w is truly negative.
    for (std::size_t x = 1; x < 16; ++x) ASSERT_EQ(at(dst, x, y), 0);  // negative positions
    EXPECT_EQ(at(dst, 32, y), at(src, 32, y));  // w = 1
    // Column 48 has w = 2 and samples (24, y / 2). Only even rows land on a whole source row; odd
    // ones fall halfway between two rows and would need a blend to compare with.
    if (y % 2 == 0) {
      EXPECT_EQ(at(dst, 48, y), at(src, 24, y / 2));  // w = 2
    }
  }
  EXPECT_EQ(at(dst, 0, 0), at(src, 0, 0));  // position (-0, -0)
}

// Matrices that exercise spans, edges and degenerate inputs.
std::vector<std::array<float, 6>> affine_matrices() {
  return {
      rotation(15, 0.9f, 30, 20),   rotation(-40, 1.7f, 10, 25, 3, -2), rotation(90, 1, 25, 25),
      rotation(180, 1, 20, 15),     rotation(3, 0.3f, 0, 0, -5, 7),     {1, 0, -0.25f, 0, 1, 0.75f},
      {2.5f, 0, 0, 0, 0.4f, 0},     {0, 0, 0, 0, 0, 0},                 {kNaN, 0, 0, 0, 1, 0},
      {1, 0, kInf, 0, 1, 0},        {1e30f, 0, 0, 0, 1e30f, 0},         {1e-30f, 0, 5, 0, 1e-30f, 5},
      {-1, 0, 1e9f, 0, 1, -1e9f},   {1, 0, -1e12f, 0, 1, 0},            {1e-6f, 1, 0, 1, 1e-6f, 0},
  };
}

// The third matrix makes the denominator change sign within a row. In the fourth all signs are
// flipped, so it equals a plain shift by (-40, -30) but runs with a negative denominator. An entry
// may be refused as singular, so users of this list must handle a failed warp.
std::vector<std::array<float, 9>> perspective_matrices() {
  return {
      {1.1f, 0.05f, -3, 0.02f, 0.95f, 2, 1e-3f, 5e-4f, 1},
      {0.8f, -0.2f, 10, 0.1f, 1.2f, -4, -4e-3f, 2e-3f, 1},
      {1, 0, 0, 0, 1, 0, 0.0625f, 0, -1},
      {-1, 0, 40, 0, -1, 30, 0, 0, -1},
      {2, 0.3f, -7, -0.4f, 1.5f, 3, 0.02f, -0.03f, 0.7f},
      {1, 0, kNaN, 0, 1, 0, 0, 0, 1},
      {1, 0, 0, 0, 1, 0, kInf, 0, 1},
      {1e20f, 0, 0, 0, 1e20f, 0, 0, 0, 1},
      {1e-20f, 0, 0, 0, 1e-20f, 0, 0, 0, 1e-30f},
      {1, 0, 0, 0, 1, 0, 1e-9f, 1e-9f, 1},
  };
}

template <std::size_t C>
void expect_vector_equals_scalar(std::size_t sw, std::size_t sh) {
  const auto src = testing::random_image<std::uint8_t, C>(sw, sh, static_cast<std::uint32_t>(sw * 31 + sh));
  // The widths sit on both sides of 16 and just past 32 and 256, so rows end with full, partial
  // and single-pixel remainders.
  for (std::size_t dw : {1u, 7u, 15u, 16u, 17u, 33u, 257u}) {
    for (const auto& m : affine_matrices()) {
      auto a = filled<C>(dw, 23, 1), b = filled<C>(dw, 23, 2);
      ASSERT_TRUE(warp_affine_u8<C>(src, a, m));
      ASSERT_TRUE(warp_affine_u8_scalar<C>(src, b, m));
      ASSERT_EQ(bytes(a), bytes(b)) << "affine C=" << C << " dw=" << dw << " m0=" << m[0] << " m2=" << m[2];
    }
    for (const auto& m : perspective_matrices()) {
      auto a = filled<C>(dw, 23, 1), b = filled<C>(dw, 23, 2);
      // Both paths must agree on refusing a matrix. After a refusal the outputs are not compared,
      // because the untouched destinations still hold their different fills.
      const bool ok = warp_perspective_u8<C>(src, a, m).has_value();
      ASSERT_EQ(ok, warp_perspective_u8_scalar<C>(src, b, m).has_value());
      if (ok) {
        ASSERT_EQ(bytes(a), bytes(b)) << "perspective C=" << C << " dw=" << dw << " m0=" << m[0];
      }
    }
  }
}

TEST(WarpVectorPaths, EqualScalarPaths) {
  testing::for_each_simd_target([] {
    // Sources one pixel wide or high contain no complete 2x2 cell, so they exercise edge handling
    // alone; 2x2 holds exactly one such cell.
    for (auto [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 2}, {1, 9}, {9, 1}, {51, 37}, {300, 3}}) {
      expect_vector_equals_scalar<1>(w, h);
      expect_vector_equals_scalar<3>(w, h);
      expect_vector_equals_scalar<4>(w, h);
    }
  });
}

// Rotations through a full turn at scales on both sides of 1, on sources of
// odd sizes: every direction of the source walk and every span length, so
// that the last vector of a span ends at each lane position.
template <std::size_t C>
void expect_rotations_equal_scalar() {
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{97, 61}, {40, 131}}) {
    const auto src = testing::random_image<std::uint8_t, C>(w, h, static_cast<std::uint32_t>(w + h));
    const float cx = static_cast<float>(w) / 2, cy = static_cast<float>(h) / 2;
    for (int i = 0; i < 33; ++i) {
      // The angles run from -180 to 172 degrees in steps of 11, and the scale cycles through 0.8
      // to 1.22. As 7 does not divide 33 evenly, angle and scale do not move in step.
      const float deg = static_cast<float>(-180 + 11 * i), scale = 0.8f + 0.07f * static_cast<float>(i % 7);
      const auto m = rotation(deg, scale, cx, cy, 0.3f, -0.2f);
      auto a = filled<C>(w + 9, h + 3, 1), b = filled<C>(w + 9, h + 3, 2);
      ASSERT_TRUE(warp_affine_u8<C>(src, a, m));
      ASSERT_TRUE(warp_affine_u8_scalar<C>(src, b, m));
      ASSERT_EQ(bytes(a), bytes(b)) << "C=" << C << " " << w << "x" << h << " deg=" << deg << " scale=" << scale;
    }
  }
}

TEST(WarpVectorPaths, RotationsEqualScalarPaths) {
  testing::for_each_simd_target([] {
    expect_rotations_equal_scalar<1>();
    expect_rotations_equal_scalar<3>();
    expect_rotations_equal_scalar<4>();
  });
}

// The affine warp row by row from its rule: 0 outside the valid span, and
// every pixel of the span sampled by the clamped rule, which gives the
// unclamped blend wherever a cell lies inside the source.
template <std::size_t C>
std::vector<std::uint8_t> affine_by_rows(const Img<C>& src, std::size_t dw, std::size_t dh,
                                         const std::array<float, 6>& m) {
  std::vector<std::uint8_t> out(dw * dh * C, 0);
  const AffineInverse inv = invert_affine(m);
  // Steps are held in 16.16 fixed point: a slope of 0.5 becomes 32768. They are rounded once for
  // the whole image, so any rounding error accumulates along a span, and an implementation has to
  // accumulate it the same way to match byte for byte.
  const auto dx = core::saturate_cast<std::int32_t>(inv.a * 65536.0f);
  const auto dy = core::saturate_cast<std::int32_t>(inv.d * 65536.0f);
  const SourceView sv{src.as_ptr(), static_cast<std::int32_t>(src.width()), static_cast<std::int32_t>(src.height()),
                      src.row_stride()};
  for (std::size_t y = 0; y < dh; ++y) {
    const float yf = static_cast<float>(y);
    const float bx = inv.c + inv.b * yf, by = inv.e * yf + inv.f;
    const Span span = affine_valid_span(inv.a, bx, static_cast<float>(src.width()), inv.d, by,
                                        static_cast<float>(src.height()), dw, 1e-12f);
    if (span.empty()) continue;
    const float sf = static_cast<float>(span.start);
    // The start is computed in float at the first valid column and only then converted; position
    // 2.5 becomes 163840. Starting at column 0 and adding dx would round differently. 64 bits are
    // used because a position can exceed the 32-bit range that is enough for the saturated steps.
    const auto x0 = core::saturate_cast<std::int64_t>((bx + inv.a * sf) * 65536.0f);
    const auto y0 = core::saturate_cast<std::int64_t>((by + inv.d * sf) * 65536.0f);
    affine_span_clamped<C>(sv, out.data() + (y * dw + span.start) * C, span.end - span.start, x0, y0, dx, dy);
  }
  return out;
}

// Wide rows: the inner spans are done in column strips of groups of rows,
// which must give what each row gives alone.
TEST(WarpAffine, WideRowsMatchTheRowRule) {
  const auto src = testing::random_image<std::uint8_t, 3>(1500, 61, 21);
  // The small angles give long spans that cross many source rows, the 177-degree turn walks the
  // source backwards, and the last matrix halves the width: x = 2x' - 6 is inside for columns 3 to
  // 752.
  const std::array<float, 6> matrices[] = {rotation(2, 1, 750, 30), rotation(-7, 1.1f, 700, 40, 5, -3),
                                           rotation(177, 0.95f, 750, 30), {0.5f, 0, 3, 0, 2, -1}};
  for (const auto& m : matrices) {
    const auto want = affine_by_rows<3>(src, 1700, 70, m);
    auto scalar = filled<3>(1700, 70, 9);
    ASSERT_TRUE(warp_affine_u8_scalar<3>(src, scalar, m));
    // The scalar warp is held to the row rule first, so a later mismatch points at the vector
    // target and not at the reference.
    ASSERT_EQ(bytes(scalar), want) << m[0] << " " << m[1];
    testing::for_each_simd_target([&] {
      auto got = filled<3>(1700, 70, 9);
      ASSERT_TRUE(warp_affine_u8<3>(src, got, m));
      testing::expect_same_bytes(bytes(got), want);
    });
  }
}

template <std::size_t C>
void expect_reads_inside(std::size_t w, std::size_t h) {
  for (bool at_end : {true, false}) {
    // Declared before src, whose pixels are these bytes, so that it outlives the image. Within
    // this loop the name hides the bytes() helper.
    testing::GuardedBytes bytes(w * h * C, at_end);
    const auto src = Img<C>::from_raw_parts({w, h}, bytes.data(), w * h * C).value();
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    // Identity, shifts by fractions of a pixel both ways, a stretch that
    // samples every edge cell, rotations about the corners.
    const std::array<float, 6> affine[] = {
        {1, 0, 0, 0, 1, 0},        {1, 0, 0.3f, 0, 1, 0.7f}, {1, 0, -0.3f, 0, 1, -0.7f},
        {1.5f, 0, 0, 0, 1.5f, 0},  {0.9f, 0, 0.5f, 0, 0.9f, 0.5f},
        rotation(30, 1, fw - 1, fh - 1), rotation(-30, 1, 0, 0), rotation(180, 1, fw / 2, fh / 2),
    };
    for (const auto& m : affine) {
      // Five extra columns and rows let the identity and the shifts run over the right and bottom
      // edges, where a careless vector load would reach too far.
      auto dst = filled<C>(w + 5, h + 5, 0);
      ASSERT_TRUE(warp_affine_u8<C>(src, dst, m));
    }
    // The last matrix is an exact half turn that sends column 0 to column w - 1, so rows walk the
    // source backwards from its final pixel.
    const std::array<float, 9> persp[] = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},
        {1, 0, 0.4f, 0, 1, 0.6f, 0, 0, 1},
        {1.5f, 0, 0, 0, 1.5f, 0, 0, 0, 1},
        {1, 0.01f, -0.2f, 0.01f, 1, -0.3f, 1e-3f, 1e-3f, 1},
        {-1, 0, fw - 1, 0, -1, fh - 1, 0, 0, 1},
    };
    for (const auto& m : persp) {
      auto dst = filled<C>(w + 5, h + 5, 0);
      ASSERT_TRUE(warp_perspective_u8<C>(src, dst, m));
    }
  }
}

TEST(WarpVectorPaths, ReadsStayInsideTheSource) {
  testing::for_each_simd_target([] {
    for (auto [w, h] : {std::pair<std::size_t, std::size_t>{2, 2}, {17, 3}, {64, 9}, {101, 33}}) {
      expect_reads_inside<1>(w, h);
      expect_reads_inside<3>(w, h);
      expect_reads_inside<4>(w, h);
    }
  });
}

// The byte-permute span (AVX-512 VBMI) against the portable span, called
// directly: steps in every direction at scales around 1, from starts at the
// source's corners and edges and inside it, each run as long as it stays
// inside, on sources that end at an inaccessible page (a read past the last
// byte faults) or start after one, with and without pixels after the span
// that it may overwrite. Bytes past what it may write stay as they were.
TEST(WarpVectorPaths, PermuteSpansEqualScalar) {
  // The permute span is called directly below, with no dispatch in front of it, so the test itself
  // must make sure that the CPU has both instruction sets.
  if (!simd::cpu_has_vbmi() || !simd::cpu_has_vnni()) GTEST_SKIP() << "the CPU has no AVX-512 VBMI and VNNI";
  std::mt19937 rng(7);
  std::size_t covered = 0;
  for (auto [w, h] : {std::pair<std::int32_t, std::int32_t>{40, 31}, {97, 61}, {11, 90}}) {
    for (bool at_end : {true, false}) {
      testing::GuardedBytes bytes(static_cast<std::size_t>(w * h * 3), at_end);
      const SourceView sv{bytes.data(), w, h, static_cast<std::size_t>(w) * 3};
      // Exclusive limits in 16.16 for positions whose whole 2x2 cell lies in the source. For w =
      // 40 xend is 39 * 65536 = 2555904, and a start at xend - 1 blends columns 38 and 39, the
      // last two.
      const std::int64_t xend = std::int64_t{w - 1} << 16, yend = std::int64_t{h - 1} << 16;
      std::vector<std::pair<std::int64_t, std::int64_t>> starts = {
          {0, 0}, {xend - 1, yend - 1}, {0, yend - 1}, {xend - 1, 0}, {xend / 2, yend / 2}, {xend - 1, yend / 2}};
      for (int i = 0; i < 6; ++i) starts.emplace_back(rng() % xend, rng() % yend);
      // 48 steps of 7.5 degrees make a full turn. Adding a to dx and taking it from dy varies the
      // low fraction bits: at 90 degrees and scale 1 the steps are 12 and 65524, not 0 and 65536.
      for (int a = 0; a < 48; ++a) {
        const double rad = a * 7.5 * std::acos(-1.0) / 180.0;
        for (double scale : {0.7, 1.0, 1.3, 2.5}) {
          const auto dx = static_cast<std::int32_t>(std::lround(std::cos(rad) / scale * 65536.0)) + a;
          const auto dy = static_cast<std::int32_t>(std::lround(std::sin(rad) / scale * 65536.0)) - a;
          for (auto [x, y] : starts) {
            std::size_t count = 0;
            // Counts the positions before the walk leaves the inside region, which the scalar span
            // needs as it does no clamping. The loop ends because the step is never (0, 0): even
            // at scale 2.5 its length is about 26214.
            for (std::int64_t px = x, py = y; px >= 0 && py >= 0 && px < xend && py < yend; px += dx, py += dy) ++count;
            std::vector<std::uint8_t> want(count * 3 + 64, 0xA5);
            affine_span_inside_scalar<3>(sv, want.data(), count, x, y, dx, dy);
            // With pixels after the span that the caller writes later, the
            // last vectors may reach into them.
            for (std::size_t after : {0, 5, 6, 40}) {
              std::vector<std::uint8_t> got(count * 3 + 64, 0xA5);
              // Returns how many pixels were done, which must be all of them or none. A return of
              // 0 means the span was declined, and then no byte of got may have changed.
              const std::size_t k = affine_inside3_vbmi(sv, got.data(), count, x, y, dx, dy, 0, 0, after);
              ASSERT_TRUE(k == count || k == 0) << k << " of " << count;
              covered += k;
              // The overrun is limited by the pixels that follow and by 16 bytes: after = 5 allows
              // 15 bytes, while 6 and 40 both allow 16.
              const std::size_t written = k ? 3 * k + std::min<std::size_t>(3 * after, 16) : 0;
              for (std::size_t i = 0; i < got.size(); ++i) {
                // Bytes in the allowed overrun are compared with themselves, so any value passes.
                // With 10 pixels done and after = 5, bytes 0 to 29 must match the scalar span, 30
                // to 44 are free, and 45 to 93 must still be 0xA5.
                const std::uint8_t expect = i < 3 * k ? want[i] : i < written ? got[i] : 0xA5;
                ASSERT_EQ(got[i], expect) << w << "x" << h << " dx=" << dx << " dy=" << dy << " x=" << x
                                          << " y=" << y << " after=" << after << " byte " << i << " of " << 3 * k;
              }
            }
          }
        }
      }
    }
  }
  // Declining is allowed for a single span, so without this check a function that always returned
  // 0 would pass the whole test.
  EXPECT_GT(covered, 0u);
}

// Every channel of a 3- or 4-channel warp equals the 1-channel warp of that
// channel.
template <std::size_t C>
void expect_channels_independent() {
  const auto src = testing::random_image<std::uint8_t, C>(41, 29, 11);
  std::vector<Img<1>> planes;
  for (std::size_t c = 0; c < C; ++c) {
    std::vector<std::uint8_t> p(41 * 29);
    // Splits the interleaved source into planes. The flat index i * C + c relies on the slice
    // having no padding between rows.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = src.as_slice()[i * C + c];
    planes.push_back(Img<1>::new_({41, 29}, std::move(p)).value());
  }
  // Takes the two warps as callables so that affine and perspective share one comparison. A failed
  // ASSERT returns from this lambda only, so the loops below go on to the next matrix.
  auto check = [&](auto&& warp_c, auto&& warp_1) {
    auto out = filled<C>(47, 31, 0);
    ASSERT_TRUE(warp_c(src, out));
    for (std::size_t c = 0; c < C; ++c) {
      auto one = filled<1>(47, 31, 0);
      ASSERT_TRUE(warp_1(planes[c], one));
      for (std::size_t i = 0; i < 47 * 31; ++i) ASSERT_EQ(out.as_slice()[i * C + c], one.as_slice()[i]) << c << " " << i;
    }
  };
  for (const auto& m : affine_matrices()) {
    check([&](const Img<C>& s, Img<C>& d) { return warp_affine_u8<C>(s, d, m); },
          [&](const Img<1>& s, Img<1>& d) { return warp_affine_u8<1>(s, d, m); });
  }
  for (const auto& m : perspective_matrices()) {
    // The perspective warp returns an error for a singular matrix, which would trip the
    // ASSERT_TRUE in check. The affine loop needs no such filter, as singular matrices succeed
    // there.
    if (!inverse_perspective_matrix(m)) continue;
    check([&](const Img<C>& s, Img<C>& d) { return warp_perspective_u8<C>(s, d, m); },
          [&](const Img<1>& s, Img<1>& d) { return warp_perspective_u8<1>(s, d, m); });
  }
}

TEST(WarpChannels, MatchSingleChannelWarps) {
  expect_channels_independent<3>();
  expect_channels_independent<4>();
}

TEST(WarpThreads, OutputDoesNotDependOnThreadCount) {
  const auto src = testing::random_image<std::uint8_t, 3>(640, 480, 12);
  const std::array<float, 9> h{1.1f, 0.05f, -30, 0.02f, 0.95f, 20, 1e-4f, 5e-5f, 1};
  const auto m = rotation(15, 0.9f, 320, 240);
  // The affine warp splits the destination 4 rows per item, the perspective
  // warp one row per item.
  testing::expect_thread_invariant(480, 4, [&] {
    auto out = filled<3>(640, 480, 0);
    // EXPECT and not ASSERT, because ASSERT macros return without a value and this lambda has to
    // return the image.
    EXPECT_TRUE(warp_affine_u8<3>(src, out, m));
    return out;
  });
  testing::expect_thread_invariant(480, 1, [&] {
    auto out = filled<3>(640, 480, 0);
    EXPECT_TRUE(warp_perspective_u8<3>(src, out, h));
    return out;
  });
}

}  // namespace
}  // namespace mivra::imgproc::warp
