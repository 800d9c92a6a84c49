/*
 * Pins the image operations to small inputs with known results: sample type casts, contrast,
 * saturation and hue, geometry on whole pixels, and normalization. The geometry inputs number
 * their pixels, so a misplaced or split pixel shows in the bytes. Images of no bytes but huge side
 * lengths must return without looping over them.
 */
#include "mivra/imgproc/image_ops/image_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace mivra::imgproc::image_ops {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SampleTypes, CastsOfTheDefinition) {
  const Bytes u8 = {0, 1, 128, 255};
  std::vector<std::uint16_t> u16(4);
  u16_from_u8(u8, u16);
  // Widening multiplies by 257, which maps 255 to exactly 65535 and 128 to 32896.
  EXPECT_EQ(u16, (std::vector<std::uint16_t>{0, 257, 32896, 65535}));
  const std::vector<std::uint16_t> wide = {65535, 32768, 257 * 7, 255};
  Bytes narrow(4);
  u8_from_u16(wide, narrow);
  // Narrowing keeps the high byte: 255 becomes 0, where a rounded division by 257 would give 1.
  EXPECT_EQ(narrow, (Bytes{255, 128, 7, 0}));
  std::vector<float> f(4);
  f32_from_u8(u8, f);
  EXPECT_EQ(f[3], 1.0f);
  EXPECT_EQ(f[2], 128.0f / 255.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The last value times 255 lies just above 0.5 and so rounds up to 1; NaN becomes 0 and the
  // infinities saturate.
  const std::vector<float> floats = {0.5f, -0.2f, 1.7f, nan, inf, -inf, 0.0019607844f};
  Bytes out(floats.size());
  u8_from_f32(floats, out);
  EXPECT_EQ(out, (Bytes{128, 0, 255, 0, 255, 0, 1}));  // 0.5 rounds away from zero
}

TEST(Adjust, ContrastTableTruncates) {
  const Bytes src = {100, 201};
  const auto table = contrast_table(byte_sum(src), src.size(), 0.5);
  Bytes out(2);
  apply_table(src, out, table);
  // The mean is 150.5, so 100 maps to 125.25 and 201 to 175.75; rounding instead of truncating
  // would give 176.
  EXPECT_EQ(out, (Bytes{125, 175}));
  const auto identity = contrast_table(301, 2, 1.0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(identity[i], i);
  const auto flat = contrast_table(301, 2, 0.0);
  // Factor 0 leaves only the mean, 150.5, truncated.
  EXPECT_EQ(flat[0], 150);
  const auto empty = contrast_table(0, 0, 2.0);
  // No bytes give the mean 0 / 0, a NaN that turns the entries into 0.
  EXPECT_EQ(empty[200], 0);
}

TEST(Adjust, SaturationAndHueExamples) {
  Bytes out(3);
  adjust_saturation_rgb(Bytes{255, 0, 0}, out, 0.0f);
  EXPECT_EQ(out, (Bytes{76, 76, 76}));
  // The gray is 123.81, truncated to 123, so the channels become 20 - 123, 400 - 123 and 60 - 123,
  // clamped to 0, 255 and 0.
  adjust_saturation_rgb(Bytes{10, 200, 30}, out, 2.0f);
  EXPECT_EQ(out, (Bytes{0, 255, 0}));
  // The single-precision sine of half a turn is slightly negative, so the two weights near 2/3
  // differ a little and 255 gives 169 in green but 170 in blue.
  adjust_hue_rgb(Bytes{255, 0, 0}, out, 0.5f);
  EXPECT_EQ(out, (Bytes{0, 169, 170}));
  // A full turn is not an exact identity: red comes out just below 100 and truncation makes it 99.
  adjust_hue_rgb(Bytes{100, 255, 0}, out, 1.0f);
  EXPECT_EQ(out, (Bytes{99, 255, 0}));
  adjust_hue_rgb(Bytes{100, 255, 7}, out, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(out, (Bytes{0, 0, 0}));
}

TEST(Geometry, QuarterTurnsFlipsCropAndNearest) {
  // 2 x 3 image of 2-byte pixels numbered 0..5.
  Bytes src;
  // Pixel p holds the bytes p and 100 + p, so the second byte shows whether pixels move whole.
  for (std::uint8_t p = 0; p < 6; ++p) {
    src.push_back(p);
    src.push_back(static_cast<std::uint8_t>(100 + p));
  }
  Bytes dst(src.size());
  rot90_bytes(src, dst, 2, 3, 2, 1);  // counter-clockwise: 3 x 2 result, first row = last column
  EXPECT_EQ((Bytes{dst[0], dst[2], dst[4], dst[6], dst[8], dst[10]}), (Bytes{2, 5, 1, 4, 0, 3}));
  // Three quarter turns equal one clockwise turn: the first row is the first column read from the
  // bottom, 3 then 0.
  rot90_bytes(src, dst, 2, 3, 2, 3);
  EXPECT_EQ((Bytes{dst[0], dst[2], dst[4], dst[6], dst[8], dst[10]}), (Bytes{3, 0, 4, 1, 5, 2}));
  rot90_bytes(src, dst, 2, 3, 2, 2);
  EXPECT_EQ((Bytes{dst[0], dst[1], dst[10], dst[11]}), (Bytes{5, 105, 0, 100}));
  // With false each row is mirrored, giving 2 1 0 and 5 4 3; with true the rows change places.
  flip_bytes(src, dst, 2, 3, 2, false);
  EXPECT_EQ((Bytes{dst[0], dst[1], dst[4], dst[6]}), (Bytes{2, 102, 0, 5}));
  flip_bytes(src, dst, 2, 3, 2, true);
  EXPECT_EQ((Bytes{dst[0], dst[6]}), (Bytes{3, 0}));
  Bytes window(4);
  // The window is row 1, columns 1 and 2, which are pixels 4 and 5.
  crop_bytes(src, window, 3, 1, 1, 2, 1, 2);
  EXPECT_EQ(window, (Bytes{4, 104, 5, 105}));

  const Bytes row = {0, 1, 2, 3};  // 1 x 4, 1-byte pixels
  Bytes three(3), eight(8);
  // The source index is x * 4 / 3 rounded down: 0, 1.33 and 2.67 give 0, 1 and 2. Sampling at
  // pixel centers would pick 0, 2 and 3.
  resize_nearest_bytes(row, three, 1, 4, 1, 3, 1);
  EXPECT_EQ(three, (Bytes{0, 1, 2}));
  resize_nearest_bytes(row, eight, 1, 4, 1, 8, 1);
  EXPECT_EQ(eight, (Bytes{0, 0, 1, 1, 2, 2, 3, 3}));
  Bytes tall(8);
  resize_nearest_bytes(row, tall, 4, 1, 8, 1, 1);
  EXPECT_EQ(tall, (Bytes{0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST(Geometry, ImagesOfNoBytesReturnAtOnce) {
  // 2^40 empty rows, or 2^20 x 2^20 pixels of no bytes: a loop over rows or
  // pixels would not end within the test's time.
  const std::size_t big = std::size_t{1} << 40, side = std::size_t{1} << 20;
  Bytes none;
  for (const bool vertical : {false, true}) {
    flip_bytes(none, none, big, 0, 4, vertical);
    flip_bytes(none, none, side, side, 0, vertical);
  }
  for (int k = 0; k < 4; ++k) {
    rot90_bytes(none, none, big, 0, 3, k);
    rot90_bytes(none, none, side, side, 0, k);
  }
}

TEST(Normalize, AnyChannelCount) {
  const Bytes src = {255, 0, 51, 255};
  std::vector<float> out(4);
  // The first three channels use scale and offset, as in 255 * 2 - 1 = 509; the fourth has no
  // entry and is just scaled by about 1/255.
  normalize_any(src, out, 4, {2.0f, 1.0f, 1.0f}, {-1.0f, 0.5f, 0.0f});
  EXPECT_EQ(out[0], 509.0f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 51.0f);
  EXPECT_EQ(out[3], 255.0f * 0.003921569f);
}

}  // namespace
}  // namespace mivra::imgproc::image_ops
