/*
 * Checks the NV12 and YUYV encoders at three levels: hand-computed bytes for tiny images, whole
 * frames against plain per-pixel references, and the error and threading behaviour. The two
 * helpers size the destination exactly and expect success, so tests of failing calls use the
 * encoders directly. The references share the per-pixel formulas with the library, which leaves
 * the fixed byte values to pin the weights.
 */
#include "mivra/imgproc/color/yuv_encode.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/color/yuv_decode.hpp"
#include "mivra/imgproc/color/yuv_schedule.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::yuv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rgb = image::Image<std::uint8_t, 3>;

Rgb image_of(std::size_t w, std::size_t h, const Bytes& pixels) { return Rgb::new_({w, h}, pixels).value(); }


Bytes nv12(const Rgb& img) {
  Bytes out(img.width() * img.height() * 3 / 2);
  EXPECT_TRUE(nv12_from_rgb(img, out).has_value());
  return out;
}

Bytes yuyv(const Rgb& img) {
  Bytes out(img.width() * img.height() * 2);
  EXPECT_TRUE(yuyv_from_rgb(img, out).has_value());
  return out;
}

TEST(YuvEncode, SingleColoursEncodeAndDecodeBack) {
  struct Case {
    std::uint8_t r, g, b, y, u, v, dr, dg, db;
  };
  // Each row lists the source colour, its Y, U, V and the colour decoded from them. The round trip
  // is not exact: red returns as 255, 1, 0. Its luma is ((66 * 255 + 128) >> 8) + 16 = 82.
  const Case cases[] = {
      {255, 0, 0, 82, 90, 240, 255, 1, 0},     {0, 255, 0, 144, 54, 34, 0, 254, 0},
      {0, 0, 255, 41, 240, 110, 0, 0, 255},    {255, 255, 255, 235, 128, 128, 255, 255, 255},
      {0, 0, 0, 16, 128, 128, 0, 0, 0},        {128, 128, 128, 126, 128, 128, 128, 128, 128},
  };
  for (const auto& c : cases) {
    const Rgb img = image_of(2, 2, Bytes{c.r, c.g, c.b, c.r, c.g, c.b, c.r, c.g, c.b, c.r, c.g, c.b});
    const Bytes n = nv12(img);
    EXPECT_EQ(n, (Bytes{c.y, c.y, c.y, c.y, c.u, c.v}));
    EXPECT_EQ(yuyv(img), (Bytes{c.y, c.u, c.y, c.v, c.y, c.u, c.y, c.v}));
    Rgb back = Rgb::from_size_val({2, 2}, 0).value();
    ASSERT_TRUE(rgb_from_nv12(n, back).has_value());
    EXPECT_EQ(back.as_slice()[0], c.dr);
    EXPECT_EQ(back.as_slice()[1], c.dg);
    EXPECT_EQ(back.as_slice()[2], c.db);
  }
}

// For red beside black, R averages to (255 + 0 + 1) >> 1 = 128. U is then (-38 * 128 + 128) >> 8 =
// -19, as the shift rounds down, plus 128 = 109.
TEST(YuvEncode, AveragedChroma) {
  // Pair red, black and white, black in YUYV.
  EXPECT_EQ(yuyv(image_of(2, 1, {255, 0, 0, 0, 0, 0})), (Bytes{82, 109, 16, 184}));
  EXPECT_EQ(yuyv(image_of(2, 1, {255, 255, 255, 0, 0, 0})), (Bytes{235, 128, 16, 128}));
  // One red pixel in a black 2x2 block: R averages to 64.
  EXPECT_EQ(nv12(image_of(2, 2, {255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), (Bytes{82, 16, 16, 16, 119, 156}));
}

// Frames encoded straight from the formulas, pixel by pixel.
Bytes reference_nv12(const Rgb& img) {
  const std::size_t w = img.width(), h = img.height();
  const auto p = img.as_slice();
  Bytes out(w * h * 3 / 2);
  for (std::size_t i = 0; i < w * h; ++i) out[i] = kernels::encode_y(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
  for (std::size_t y = 0; y < h; y += 2) {
    for (std::size_t x = 0; x < w; x += 2) {
      int avg[3];
      for (int c = 0; c < 3; ++c) {
        // The bytes are promoted to int when added, so a sum of up to 4 * 255 + 2 = 1022 does not
        // wrap.
        auto at = [&](std::size_t yy, std::size_t xx) { return p[3 * (yy * w + xx) + c]; };
        avg[c] = (at(y, x) + at(y, x + 1) + at(y + 1, x) + at(y + 1, x + 1) + 2) >> 2;
      }
      // A chroma row is w bytes long, one pair per two columns, so the even column x is also the
      // byte offset of its pair.
      out[w * h + (y / 2) * w + x] = kernels::encode_u(avg[0], avg[1], avg[2]);
      out[w * h + (y / 2) * w + x + 1] = kernels::encode_v(avg[0], avg[1], avg[2]);
    }
  }
  return out;
}

Bytes reference_yuyv(const Rgb& img) {
  const std::size_t w = img.width(), h = img.height();
  const auto p = img.as_slice();
  Bytes out(2 * w * h);
  // One loop over all pixels is enough because w is even, so a pair never straddles two rows.
  for (std::size_t i = 0; i < w * h; i += 2) {
    const std::uint8_t* a = &p[3 * i];
    const int r = (a[0] + a[3] + 1) >> 1, g = (a[1] + a[4] + 1) >> 1, b = (a[2] + a[5] + 1) >> 1;
    out[2 * i] = kernels::encode_y(a[0], a[1], a[2]);
    out[2 * i + 1] = kernels::encode_u(r, g, b);
    out[2 * i + 2] = kernels::encode_y(a[3], a[4], a[5]);
    out[2 * i + 3] = kernels::encode_v(r, g, b);
  }
  return out;
}

TEST(YuvEncode, FramesMatchTheFormulasOnEveryTarget) {
  // The widths lie below, at and just past the vector steps. With a step of 8 pixels, width 18
  // takes two steps and leaves 2 pixels to the scalar loop.
  const std::size_t widths[] = {2, 4, 6, 8, 14, 16, 18, 30, 32, 34, 62, 64, 66, 1002};
  mivra::testing::for_each_simd_target([&] {
    for (std::size_t w : widths) {
      const Rgb img = mivra::testing::random_image<std::uint8_t, 3>(w, 4, static_cast<unsigned>(w));
      EXPECT_EQ(nv12(img), reference_nv12(img)) << "width " << w;
      EXPECT_EQ(yuyv(img), reference_yuyv(img)) << "width " << w;
    }
    // Extremes: all-255 input gives the largest luma sums.
    const Rgb white = image_of(64, 2, Bytes(64 * 2 * 3, 255));
    // The sum 220 * 255 + 128 = 56228 fits unsigned 16-bit lanes but not signed ones, so a signed
    // shift would give wrong luma here.
    EXPECT_EQ(nv12(white), reference_nv12(white));
  });
}

TEST(YuvEncode, SizeErrors) {
  struct Case {
    bool nv12;
    std::size_t w, h, len, want;
  };
  const Case cases[] = {
      {true, 3, 2, 9, 9},    // odd width
      {true, 2, 3, 9, 9},    // odd height
      {false, 3, 2, 12, 12},  // odd width
      {true, 4, 2, 11, 12},  // destination one byte short
      {false, 4, 2, 17, 16},
  };
  for (const auto& c : cases) {
    const Rgb img = mivra::testing::random_image<std::uint8_t, 3>(c.w, c.h, 1);
    Bytes out(c.len, 7);
    const auto r = c.nv12 ? nv12_from_rgb(img, out) : yuyv_from_rgb(img, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), image::ImageError::invalid_image_size(c.len, c.w, c.h, c.want));
    // The fill value 7 shows that a rejected call leaves the destination untouched.
    EXPECT_EQ(out, Bytes(c.len, 7));
  }
  EXPECT_EQ(yuyv(mivra::testing::random_image<std::uint8_t, 3>(2, 3, 1)).size(), 12u);  // odd height is fine for 4:2:2
  EXPECT_TRUE(nv12(mivra::testing::random_image<std::uint8_t, 3>(0, 0, 1)).empty());
  EXPECT_TRUE(yuyv(mivra::testing::random_image<std::uint8_t, 3>(0, 0, 1)).empty());
}

TEST(YuvEncode, SameBytesAtOneThreadAndAtAll) {
  const Rgb img = mivra::testing::random_image<std::uint8_t, 3>(1026, 1024, 11);  // above the serial threshold
  // Width 1026 is 2 more than a multiple of 32, so with steps of 8, 16 or 32 pixels every row also
  // runs the scalar finish.
  mivra::testing::expect_thread_invariant(1026 * 1024, kernels::kSerialPixels - 1, [&] { return nv12(img); });
  mivra::testing::expect_thread_invariant(1026 * 1024, kernels::kSerialPixels - 1, [&] { return yuyv(img); });
  EXPECT_EQ(nv12(img), reference_nv12(img));
  EXPECT_EQ(yuyv(img), reference_yuyv(img));
}

}  // namespace
}  // namespace mivra::imgproc::color::yuv
