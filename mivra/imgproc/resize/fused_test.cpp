/*
 * Checks the fused resize against hand-computed values, against definitions written out again in
 * the test, and against the 8-bit separable resize. The public operations go through `call` and
 * `run`, which hide their differing signatures behind one `Op`; the row kernels are called
 * directly, scalar result first, then once per SIMD target. Float results are compared with exact
 * equality, so the expected values must be computed with the same rounded steps in the same order
 * as the code under test. Inputs are interleaved RGB and outputs are planar, hence the two index
 * forms `3 * i + c` and `c * plane + i`.
 */
#include "mivra/imgproc/resize/fused.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <tuple>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/resize/fused_rows.hpp"
#include "mivra/imgproc/resize/separable.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::resize {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Floats = std::vector<float>;
using image::InterpolationMode;

// With scale 1 and bias 0 the output is the resampled value itself, so it compares directly with
// source bytes.
const NormalizeParams kIdentity{{1, 1, 1}, {0, 0, 0}};
// Folds (v / 255 - mean) / std into one multiply and one add: scale is 1 / (255 * std) and bias is
// -mean / std. For channel 0, v = 255 gives about (1 - 0.485) / 0.229 = 2.249.
const NormalizeParams kImageNet{{1.0f / (255 * 0.229f), 1.0f / (255 * 0.224f), 1.0f / (255 * 0.225f)},
                                {-0.485f / 0.229f, -0.456f / 0.224f, -0.406f / 0.225f}};

enum class Op { Box, Nearest, Bilinear, Cubic, Lanczos };

// `aa` reaches only the two separable cases; the other operations take no such argument.
std::expected<void, image::ImageError> call(Op op, const Bytes& src, std::size_t sw, std::size_t sh, Floats& out,
                                            std::size_t dw, std::size_t dh, const NormalizeParams& p, bool aa = true) {
  switch (op) {
    case Op::Box: return resize_normalize_to_tensor_u8_to_f32(src, sw, sh, out, dw, dh, p);
    case Op::Nearest: return resize_normalize_to_tensor_u8_to_f32_nearest(src, sw, sh, out, dw, dh, p);
    case Op::Bilinear: return resize_normalize_to_tensor_u8_to_f32_bilinear(src, sw, sh, out, dw, dh, p);
    case Op::Cubic:
      return resize_normalize_to_tensor_u8_to_f32_separable(src, sw, sh, out, dw, dh, p, InterpolationMode::Bicubic, aa);
    case Op::Lanczos:
      return resize_normalize_to_tensor_u8_to_f32_separable(src, sw, sh, out, dw, dh, p, InterpolationMode::Lanczos, aa);
  }
  return {};
}

// Sizes the output exactly and expects success. The -999 fill makes an unwritten element stand out
// in the comparisons that follow.
Floats run(Op op, const Bytes& src, std::size_t sw, std::size_t sh, std::size_t dw, std::size_t dh,
           const NormalizeParams& p = kIdentity, bool aa = true) {
  Floats out(dw * dh * 3, -999.0f);
  EXPECT_TRUE(call(op, src, sw, sh, out, dw, dh, p, aa).has_value());
  return out;
}

TEST(Fused, BlockAndIdentityExamples) {
  Bytes block;
  for (int v : {10, 20, 30, 40}) block.insert(block.end(), 3, static_cast<std::uint8_t>(v));
  // The four pixels sum to 100 and the box weight is 0.25, giving 25 in each channel.
  EXPECT_EQ(run(Op::Box, block, 2, 2, 1, 1), Floats(3, 25.0f));
  EXPECT_EQ(run(Op::Bilinear, block, 2, 2, 1, 1), Floats(3, 25.0f));
  const Bytes src = testing::random_bytes(9 * 5 * 3, 1);
  Floats planar(src.size());
  for (std::size_t i = 0; i < 45; ++i)
    for (std::size_t c = 0; c < 3; ++c) planar[c * 45 + i] = src[3 * i + c];
  // At equal sizes every sample lands on a source pixel.
  EXPECT_EQ(run(Op::Nearest, src, 9, 5, 9, 5), planar);
  EXPECT_EQ(run(Op::Bilinear, src, 9, 5, 9, 5), planar);
  // Without antialiasing, at equal size, both kernels are 1 at the centre and 0 at the other
  // whole-pixel distances, so one tap carries the full weight.
  EXPECT_EQ(run(Op::Cubic, src, 9, 5, 9, 5, kIdentity, false), planar);
  EXPECT_EQ(run(Op::Lanczos, src, 9, 5, 9, 5, kIdentity, false), planar);
}

TEST(Fused, NormalisationOrder) {
  const Bytes src = testing::random_bytes(8 * 6 * 3, 2);
  const Floats raw = run(Op::Nearest, src, 8, 6, 5, 4);
  const Floats norm = run(Op::Nearest, src, 8, 6, 5, 4, kImageNet);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A plane holds 5 * 4 = 20 values, so index 20 is the first value of channel 1.
    const std::size_t c = i / 20;
    // Exact equality holds only if the product is rounded before the bias is added; a fused
    // multiply-add on one side could differ in the last bit.
    EXPECT_EQ(norm[i], kImageNet.bias[c] + kImageNet.scale[c] * raw[i]);
  }
}

// The separable operation equals the 8-bit resize before its final shift:
// with identity parameters out = acc / 16384 and the 8-bit resize gives
// clamp((acc + 8192) >> 14).
TEST(Fused, SeparableAgreesWithEightBitResize) {
  const Bytes src = testing::random_bytes(37 * 23 * 3, 3);
  for (Op op : {Op::Cubic, Op::Lanczos}) {
    const Floats f = run(op, src, 37, 23, 14, 31);
    Bytes u8(14 * 31 * 3);
    resize_separable_u8<3>(src.data(), 37, 23, u8.data(), 14, 31, op == Op::Lanczos, true);
    for (std::size_t i = 0; i < 14 * 31; ++i)
      for (std::size_t c = 0; c < 3; ++c) {
        // Multiplying by 2^14 recovers the integer sum without loss: 255 * 16384 is below 2^24, so
        // a float holds such sums exactly.
        const double acc = std::ldexp(double(f[c * 14 * 31 + i]), 14);
        EXPECT_EQ(acc, std::round(acc));
        // The floor stands in for the arithmetic shift, also below zero. A sum of 24576 (1.5)
        // gives 32768 / 16384 = 2, while -8193 gives -1 and is clamped to 0.
        EXPECT_EQ(u8[3 * i + c], std::clamp<long>(std::lround(std::floor((acc + 8192) / 16384)), 0, 255));
      }
  }
}

// The single-precision definition, pixel by pixel.
TEST(Fused, BilinearMatchesDefinition) {
  // The first two cases shrink one axis and enlarge the other. The third halves only the height
  // (48 to 24, but 64 to 33), so the box shortcut does not apply.
  for (auto [sw, sh, dw, dh] : std::vector<std::array<std::size_t, 4>>{{37, 23, 14, 31}, {5, 9, 17, 4}, {64, 48, 33, 24}}) {
    const Bytes src = testing::random_bytes(sw * sh * 3, static_cast<std::uint32_t>(sw + dh));
    const Floats got = run(Op::Bilinear, src, sw, sh, dw, dh, kImageNet);
    // Returns both source indices and the weight of the second. For 5 to 17, i = 0 lands at -0.35
    // and is clamped to 0; i = 16 lands at about 4.35, where both indices are 4 and the weight has
    // no effect.
    const auto tap = [](std::size_t i, std::size_t s, std::size_t d) {
      const float ratio = float(s) / float(d);
      const float p = std::max(ratio * (float(i) + 0.5f) - 0.5f, 0.0f);
      const std::size_t i0 = std::min(std::size_t(p), s - 1);
      return std::tuple{i0, std::min(i0 + 1, s - 1), p - float(i0)};
    };
    for (std::size_t y = 0; y < dh; ++y) {
      const auto [y0, y1, fy] = tap(y, sh, dh);
      for (std::size_t x = 0; x < dw; ++x) {
        const auto [x0, x1, fx] = tap(x, sw, dw);
        for (std::size_t c = 0; c < 3; ++c) {
          const auto at = [&](std::size_t u, std::size_t v) { return float(src[(v * sw + u) * 3 + c]); };
          const float top = at(x0, y0) + fx * (at(x1, y0) - at(x0, y0));
          const float bottom = at(x0, y1) + fx * (at(x1, y1) - at(x0, y1));
          const float v = top + fy * (bottom - top);
          EXPECT_EQ(got[c * dw * dh + y * dw + x], kImageNet.bias[c] + kImageNet.scale[c] * v);
        }
      }
    }
  }
}

// Widths around the vector lengths (4, 8, 16 floats), clamped right edges and
// a 1-pixel source.
TEST(FusedRows, VectorMatchesScalar) {
  for (std::size_t sw : {1, 2, 5, 17, 640, 1921}) {
    const Bytes row = testing::random_bytes(sw * 3, static_cast<std::uint32_t>(sw));
    const Bytes other = testing::random_bytes(sw * 3, static_cast<std::uint32_t>(sw + 1));
    for (std::size_t dw : {1, 3, 5, 7, 9, 15, 17, 31, 33, 1001}) {
      const FusedColumns cols = make_fused_columns(sw, dw);
      Floats want(3 * dw), top(3 * dw);
      fused_horizontal_row_scalar(cols, row.data(), want.data());
      fused_horizontal_row_scalar(cols, other.data(), top.data());
      Floats want_v(3 * dw);
      // The vertical blend does not distinguish channels, so the three planes pass as one run of 3
      // * dw values. Its inputs are scalar results, which keeps this check independent of the
      // vector horizontal row.
      fused_vertical_row_scalar(top.data(), want.data(), 0.3125f, kImageNet.bias[1], kImageNet.scale[1], want_v.data(),
                                3 * dw);
      testing::for_each_simd_target([&](const char* target) {
        Floats got(3 * dw, -1.0f), got_v(3 * dw, -1.0f);
        fused_horizontal_row(cols, row.data(), got.data());
        fused_vertical_row(top.data(), want.data(), 0.3125f, kImageNet.bias[1], kImageNet.scale[1], got_v.data(),
                           3 * dw);
        EXPECT_EQ(got, want) << target << " " << sw << " -> " << dw;
        EXPECT_EQ(got_v, want_v) << target << " " << sw << " -> " << dw;
      });
    }
  }
}

TEST(FusedRows, BoxVectorMatchesScalar) {
  // The vector loop handles 8, 16 or 32 destination pixels per step for 128, 256 or 512-bit
  // vectors; widths next to these sizes exercise the scalar tail.
  for (std::size_t dw : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 960}) {
    const Bytes top = testing::random_bytes(dw * 6, static_cast<std::uint32_t>(dw));
    const Bytes bottom = testing::random_bytes(dw * 6, static_cast<std::uint32_t>(dw + 7));
    // The row function multiplies the plain sum of four bytes, so the quarter must already be in
    // `k`.
    const float k[3] = {kImageNet.scale[0] * 0.25f, kImageNet.scale[1] * 0.25f, kImageNet.scale[2] * 0.25f};
    Floats want(3 * dw);
    float* const want_rows[3] = {want.data(), want.data() + dw, want.data() + 2 * dw};
    fused_box_row_scalar(top.data(), bottom.data(), dw, kImageNet.bias.data(), k, want_rows);
    testing::for_each_simd_target([&](const char* target) {
      Floats got(3 * dw, -1.0f);
      float* const rows[3] = {got.data(), got.data() + dw, got.data() + 2 * dw};
      fused_box_row(top.data(), bottom.data(), dw, kImageNet.bias.data(), k, rows);
      EXPECT_EQ(got, want) << target << " " << dw;
    });
  }
}

TEST(Fused, BilinearStaysInsideAndSpansOneColumn) {
  const Bytes col = {5, 6, 7, 50, 60, 70};  // 1 x 2 source
  // Row 0 lands at -0.25 and is clamped to 5, row 1 gives 5 + 0.25 * 45 = 16.25, and row 3 is
  // clamped to 50. The loop reads only plane 0, the first 3 * 4 values.
  const Floats out = run(Op::Bilinear, col, 1, 2, 3, 4);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_GE(out[i], 5.0f);
    EXPECT_LE(out[i], 50.0f);
  }
  EXPECT_EQ(out[0], out[1]);  // every column of a 1-wide source is that column
}

TEST(Fused, Errors) {
  const Bytes src(4 * 4 * 3);
  Floats out(2 * 2 * 3), short_out(2 * 2 * 3 - 1);
  // A 3x2 result needs a 6x4 source. `out` is also too short here (12 of 18 values), so this pins
  // the ratio check ahead of the length checks.
  EXPECT_EQ(call(Op::Box, src, 4, 4, out, 3, 2, kIdentity).error(), image::ImageError::invalid_image_size(4, 4, 6, 4));
  EXPECT_EQ(call(Op::Nearest, src, 4, 4, short_out, 2, 2, kIdentity).error(),
            image::ImageError::data_length_mismatch(11, 12));
  EXPECT_EQ(call(Op::Bilinear, Bytes(5), 4, 4, out, 2, 2, kIdentity).error(),
            image::ImageError::data_length_mismatch(5, 48));
  // 2^62 * 4 is 2^64, one more than a 64-bit size can hold.
  const std::size_t huge = std::size_t{1} << 62;
  EXPECT_EQ(call(Op::Nearest, src, huge, 4, out, 2, 2, kIdentity).error().message(),
            "The shape [4, 4611686018427387904, 3] overflows usize");
  Floats untouched(12, -1.0f);
  // Called directly because no `Op` passes an unsupported mode to the separable function. The
  // source is all zeros, so any write would replace a -1 with 0.
  const auto r = resize_normalize_to_tensor_u8_to_f32_separable(src, 4, 4, untouched, 2, 2, kIdentity,
                                                                 InterpolationMode::Nearest, true);
  EXPECT_EQ(r.error().message(), "Unsupported interpolation mode: Nearest");
  EXPECT_EQ(untouched, Floats(12, -1.0f));
  Floats none;
  // A zero width needs zero output values, so the empty buffer passes the length check.
  EXPECT_TRUE(call(Op::Lanczos, src, 4, 4, none, 0, 2, kIdentity).has_value());
}

TEST(Fused, PlaneBands) {
  Floats out(5 * 7 * 3);
  // Seven rows in bands of three start at rows 0, 3 and 6; the last band holds one row of 5
  // values. Band 1 of plane 2 starts at 2 * 35 + 3 * 5 = 85.
  const auto bands = plane_bands(out, 5, 7, 3);
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(bands[2].first, 6u);
  EXPECT_EQ(bands[2].second[0].size(), 5u);
  EXPECT_EQ(bands[1].second[2].data(), out.data() + 2 * 35 + 15);
  // A buffer too short for three planes gives no bands instead of spans past its end.
  Floats short_out(5 * 7 * 3 - 1);
  EXPECT_TRUE(plane_bands(short_out, 5, 7, 3).empty());
}

TEST(Fused, SameValuesAtOneThread) {
  const Bytes src = testing::random_bytes(300 * 170 * 3, 4);
  // Source rows go in groups of 16 and destination rows of 8.
  for (Op op : {Op::Nearest, Op::Bilinear, Op::Cubic, Op::Lanczos}) {
    testing::expect_thread_invariant(77, 16, [&] { return run(op, src, 300, 170, 131, 77, kImageNet); });
  }
  // Box runs apart from the others because it accepts only an exact halving, here 300x170 to
  // 150x85.
  testing::expect_thread_invariant(85, 16, [&] { return run(Op::Box, src, 300, 170, 150, 85, kImageNet); });
}

}  // namespace
}  // namespace mivra::imgproc::resize
