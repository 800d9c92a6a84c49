/*
 * Checks the seven decoders from raw YUV buffers to RGB. A small table pins the numbers of the
 * pixel formula; the frame tests then decode random buffers and compare them with a slow reference
 * that finds each sample by its offset but shares that formula. One table of name, function and
 * planarity drives the loops over the layouts, and its order must agree with the case numbers in
 * the reference. Other tests cover chroma order, rejected sizes, empty frames and equal output at
 * different thread counts.
 */
#include "mivra/imgproc/color/yuv_decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/color/yuv_schedule.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::yuv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rgb = image::Image<std::uint8_t, 3>;
using Decoder = std::expected<void, image::ImageError> (*)(std::span<const std::uint8_t>, Rgb&);

Rgb make_rgb(std::size_t w, std::size_t h) { return Rgb::from_size_val({w, h}, 0).value(); }

std::array<std::uint8_t, 3> px(int y, int u, int v) {
  std::array<std::uint8_t, 3> out{};
  kernels::decode_px(y, u, v, out.data());
  return out;
}

TEST(YuvDecode, PixelFormula) {
  struct Case {
    int y, u, v;
    std::array<std::uint8_t, 3> rgb;
  };
  // With U = V = 128 the channels come out equal, and luma 0, below the black level 16, still has
  // to clamp to 0. The rows with U or V at 255 drive one channel into the upper clamp.
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0}},     {235, 128, 128, {255, 255, 255}}, {0, 128, 128, {0, 0, 0}},
      {126, 128, 128, {128, 128, 128}}, {128, 255, 128, {130, 81, 255}},  {128, 128, 255, {255, 27, 130}},
      {82, 90, 240, {255, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(px(c.y, c.u, c.v), c.rgb) << c.y << " " << c.u << " " << c.v;
}

// Reference decoder straight from the layout table: pixel (x, y) reads its
// luma and chroma bytes by their offsets in the buffer.
Bytes reference(const Bytes& buf, std::size_t w, std::size_t h, int layout) {
  Bytes out(w * h * 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      int Y = 0, U = 0, V = 0;
      // Integer halving maps each 2x2 block to one chroma sample. In a 4x2 NV12 frame, pixel (3,
      // 1) has k = 1 and i = 0, so its U is byte 8 + 2 = 10 and its V byte 11. q is the size of
      // one chroma plane in the fully planar layouts.
      const std::size_t k = x / 2, i = y / 2, q = w * h / 4;
      switch (layout) {
        case 0: Y = buf[y * w + x]; U = buf[w * h + i * w + 2 * k]; V = buf[w * h + i * w + 2 * k + 1]; break;
        case 1: Y = buf[y * w + x]; V = buf[w * h + i * w + 2 * k]; U = buf[w * h + i * w + 2 * k + 1]; break;
        case 2: Y = buf[y * w + x]; U = buf[w * h + i * (w / 2) + k]; V = buf[w * h + q + i * (w / 2) + k]; break;
        case 3: Y = buf[y * w + x]; V = buf[w * h + i * (w / 2) + k]; U = buf[w * h + q + i * (w / 2) + k]; break;
        default: {
          // Two pixels share a 4-byte group: x = 5 gives k = 2, so the group starts 8 bytes into
          // the row and odd = 1 picks its second luma.
          const std::uint8_t* g = &buf[y * 2 * w + 4 * k];
          const int odd = static_cast<int>(x % 2);
          if (layout == 4) { Y = g[2 * odd]; U = g[1]; V = g[3]; }
          if (layout == 5) { Y = g[1 + 2 * odd]; U = g[0]; V = g[2]; }
          if (layout == 6) { Y = g[2 * odd]; V = g[1]; U = g[3]; }
        }
      }
      // This is the library's own pixel formula, so a wrong weight would not show up here;
      // PixelFormula guards the numbers.
      kernels::decode_px(Y, U, V, &out[3 * (y * w + x)]);
    }
  }
  return out;
}

struct Layout {
  const char* name;
  Decoder fn;
  bool planar;
};
// The index of an entry is the layout number passed to reference(), so a new or moved entry needs
// the matching case there.
const Layout kLayouts[] = {
    {"nv12", rgb_from_nv12, true}, {"nv21", rgb_from_nv21, true}, {"i420", rgb_from_i420, true},
    {"yv12", rgb_from_yv12, true}, {"yuyv", rgb_from_yuyv, false}, {"uyvy", rgb_from_uyvy, false},
    {"yvyu", rgb_from_yvyu, false},
};

// The planar length is exact only for an even product w * h, which the frame sizes used here give.
std::size_t buffer_len(bool planar, std::size_t w, std::size_t h) { return planar ? w * h * 3 / 2 : 2 * w * h; }

TEST(YuvDecode, FramesMatchTheLayoutTable) {
  // Widths around every vector step (4..64 pixels) and an odd multiple of 2,
  // on every vector target.
  const std::size_t widths[] = {2, 4, 6, 8, 10, 14, 16, 18, 30, 32, 34, 62, 64, 66, 1002};
  mivra::testing::for_each_simd_target([&] {
    for (int l = 0; l < 7; ++l) {
      for (std::size_t w : widths) {
        // Height 6 has three chroma rows, so a wrong chroma row stride shows up, which height 2
        // with its single chroma row cannot reveal.
        for (std::size_t h : {2u, 6u}) {
          const Bytes buf = mivra::testing::random_bytes(buffer_len(kLayouts[l].planar, w, h), unsigned(w * 31 + h + l));
          Rgb dst = make_rgb(w, h);
          ASSERT_TRUE(kLayouts[l].fn(buf, dst).has_value());
          const Bytes want = reference(buf, w, h, l);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), dst.as_slice().begin()))
              << kLayouts[l].name << " " << w << "x" << h;
        }
      }
    }
  });
}

// Packed 4:2:2 carries chroma in every row, so three rows are valid here, while the 4:2:0 decoders
// reject an odd height.
TEST(YuvDecode, OddHeightPacked) {
  const Bytes buf = mivra::testing::random_bytes(2 * 34 * 3, 5);
  Rgb dst = make_rgb(34, 3);
  ASSERT_TRUE(rgb_from_yuyv(buf, dst).has_value());
  const Bytes want = reference(buf, 34, 3, 4);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.as_slice().begin()));
}

TEST(YuvDecode, ChromaRolesOfTinyFrames) {
  // 2x2 NV12: four luma bytes share one pair; NV21 swaps the pair's roles.
  const Bytes nv = {60, 90, 120, 200, 70, 180};
  Rgb a = make_rgb(2, 2), b = make_rgb(2, 2);
  ASSERT_TRUE(rgb_from_nv12(nv, a).has_value());
  ASSERT_TRUE(rgb_from_nv21(nv, b).has_value());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(px(nv[i], 70, 180), (std::array{a.as_slice()[3 * i], a.as_slice()[3 * i + 1], a.as_slice()[3 * i + 2]}));
    EXPECT_EQ(px(nv[i], 180, 70), (std::array{b.as_slice()[3 * i], b.as_slice()[3 * i + 1], b.as_slice()[3 * i + 2]}));
  }
  // I420 and YV12 of exchanged chroma planes agree.
  const Bytes i420 = mivra::testing::random_bytes(6 * 4 * 3 / 2, 9);
  Bytes yv12 = i420;
  // For 6x4 the luma takes bytes 0 to 23 and the chroma planes 24 to 29 and 30 to 35, so this
  // exchanges the two planes.
  std::swap_ranges(yv12.begin() + 24, yv12.begin() + 30, yv12.begin() + 30);
  Rgb c = make_rgb(6, 4), d = make_rgb(6, 4);
  ASSERT_TRUE(rgb_from_i420(i420, c).has_value());
  ASSERT_TRUE(rgb_from_yv12(yv12, d).has_value());
  EXPECT_TRUE(std::equal(c.as_slice().begin(), c.as_slice().end(), d.as_slice().begin()));
  // The same pixel pair in the three packed orders.
  const Bytes yuyv = {81, 90, 145, 240}, uyvy = {90, 81, 240, 145}, yvyu = {81, 240, 145, 90};
  Rgb e = make_rgb(2, 1), f = make_rgb(2, 1), g = make_rgb(2, 1);
  ASSERT_TRUE(rgb_from_yuyv(yuyv, e).has_value());
  ASSERT_TRUE(rgb_from_uyvy(uyvy, f).has_value());
  ASSERT_TRUE(rgb_from_yvyu(yvyu, g).has_value());
  EXPECT_TRUE(std::equal(e.as_slice().begin(), e.as_slice().end(), f.as_slice().begin()));
  EXPECT_TRUE(std::equal(e.as_slice().begin(), e.as_slice().end(), g.as_slice().begin()));
}

TEST(YuvDecode, SizeErrors) {
  struct Case {
    Decoder fn;
    std::size_t len, w, h, want;
  };
  // Where a dimension is odd, the length equals the expected one (3 * 2 * 3 / 2 = 9), so only the
  // parity check can reject the call.
  const Case cases[] = {
      {rgb_from_nv12, 11, 4, 2, 12},  // one byte short
      {rgb_from_i420, 13, 4, 2, 12},  // one byte long
      {rgb_from_nv21, 9, 3, 2, 9},    // odd width although the length matches
      {rgb_from_yv12, 9, 2, 3, 9},    // odd height
      {rgb_from_yuyv, 12, 3, 2, 12},  // odd width
      {rgb_from_uyvy, 15, 2, 4, 16},
      {rgb_from_yvyu, 0, 2, 2, 8},
  };
  for (const auto& c : cases) {
    const Bytes buf(c.len, 7);
    Rgb dst = Rgb::from_size_val({c.w, c.h}, 42).value();
    const auto r = c.fn(buf, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), image::ImageError::invalid_image_size(c.len, c.w, c.h, c.want));
    // The fill value 42 must survive: a rejected call may not write part of the image.
    for (auto v : dst.as_slice()) ASSERT_EQ(v, 42);
  }
  Rgb dst = make_rgb(4, 2);
  // The message pairs the four values as (length, width) and (height, expected length).
  EXPECT_EQ(rgb_from_nv12(Bytes(11), dst).error().message(), "Invalid image size (11, 4) mismatch (2, 12)");
}

TEST(YuvDecode, EmptyFrames) {
  for (const auto& l : kLayouts) {
    Rgb a = make_rgb(0, 4), b = make_rgb(6, 0);
    EXPECT_TRUE(l.fn({}, a).has_value()) << l.name;
    EXPECT_TRUE(l.fn({}, b).has_value()) << l.name;
  }
}

TEST(YuvDecode, SameBytesAtOneThreadAndAtAll) {
  // 1026 x 1024 pixels: above the serial threshold, so rows run on the pool.
  const std::size_t w = 1026, h = 1024;
  for (const auto& l : kLayouts) {
    const Bytes buf = mivra::testing::random_bytes(buffer_len(l.planar, w, h), 3);
    SCOPED_TRACE(l.name);
    // Each run decodes into a fresh zeroed image, so rows that one run misses cannot be hidden by
    // the output of another.
    const auto decode = [&] {
      Rgb out = make_rgb(w, h);
      EXPECT_TRUE(l.fn(buf, out).has_value());
      return out;
    };
    mivra::testing::expect_thread_invariant(w * h, kernels::kSerialPixels - 1, decode);
    const Rgb many = decode();
    // Equal output at different thread counts could still be equally wrong, hence the comparison
    // with the reference. The distance of l from the table start is its layout number.
    const Bytes want = reference(buf, w, h, static_cast<int>(&l - kLayouts));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), many.as_slice().begin())) << l.name;
  }
}

}  // namespace
}  // namespace mivra::imgproc::color::yuv
