#include "mivra/imgproc/jitter/color_jitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::jitter {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes jitter(const Bytes& src, std::size_t h, std::size_t w, std::size_t c, const JitterParams& p, bool scalar) {
  Bytes dst(src.size(), 0xA5);
  const auto r = scalar ? color_jitter_u8_scalar(src, dst, h, w, c, p) : color_jitter_u8(src, dst, h, w, c, p);
  EXPECT_TRUE(r.has_value());
  return dst;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Case {
  double b, c, s, h;
  Bytes order;
};

// Parameter sets covering every path: copy, offset, one table, the ordered
// pass with runs before, between and after saturation and hue, repeated
// kinds, and the NaN / infinity / negative / out-of-range values a caller's
// dict may carry.
const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {0.0, 1.0, 1.0, 0.0, {}},
      {0.1, 1.0, 1.0, 0.0, {0}},
      {-0.3, 1.0, 1.0, 0.0, {0}},
      {0.2, 1.7, 1.0, 0.0, {1, 0}},
      {0.0, 0.4, 1.0, 0.0, {1}},
      {0.05, 1.3, 0.0, 0.0, {0, 1, 2}},
      {0.05, 1.3, 2.5, 0.1, {2, 0, 3, 1}},
      {-0.2, 0.6, 0.3, -0.4, {3, 1, 2, 0}},
      {0.3, 1.0, 1.4, 0.25, {0, 0, 2, 0, 3}},
      {0.0, 1.2, 1.0, 0.45, {1, 3, 1, 3}},
      {0.1, 0.9, -1.5, 0.0, {2}},
      {0.0, 1.0, 300.0, 0.0, {2}},
      {0.0, 1.0, 1.0, 1.0 / 3.0, {3}},
      {0.4, 1.1, 0.7, -0.1, {}},
      {kNaN, 1.0, 1.0, 0.0, {0}},
      {0.1, kNaN, 1.2, 0.0, {1, 2}},
      {0.0, kInf, 1.0, 0.0, {1}},
      {0.0, 1.0, kNaN, 0.1, {2, 3}},
      {0.0, 1.0, 1.0, kInf, {3}},
      {0.0, 1.0, 1.0, kNaN, {2, 3}},
      {0.0, 1.0, 1.0, -0.49, {3}},
      {2.0, -1.0, 1.0, 0.0, {0, 1}},
      {0.0, 1.0, 0.5, 0.0, {2, 7, 9}},
      {0.0, 1.0, -200.0, 0.0, {2}},
      {0.0, 1.0, 127.9, 0.0, {2}},
  };
  return kCases;
}

TEST(ColorJitter, VectorEqualsScalarOnEveryTarget) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {3, 5}, {4, 4}, {7, 13}, {2, 33}, {17, 19}, {0, 4}};
  testing::for_each_simd_target([&] {
    for (std::size_t c : {1u, 3u, 4u}) {
      for (auto [h, w] : sizes) {
        Bytes src = testing::random_bytes(h * w * c, static_cast<std::uint32_t>(h * 1000 + w * 10 + c));
        // Bytes of 0 and 255 only: the largest differences from grey.
        Bytes extreme = src;
        for (auto& v : extreme) v = v & 1 ? 255 : 0;
        for (const Bytes* image : {&src, &extreme}) {
          for (const Case& k : cases()) {
            const JitterParams p{k.b, k.c, k.s, k.h, k.order};
            EXPECT_EQ(jitter(*image, h, w, c, p, false), jitter(*image, h, w, c, p, true))
                << "c=" << c << " h=" << h << " w=" << w << " b=" << k.b << " c=" << k.c << " s=" << k.s
                << " h=" << k.h;
          }
        }
      }
    }
  });
}

// Images larger than one parallel chunk give the same bytes at one thread
// and at the default, and as the scalar definition.
TEST(ColorJitter, ThreadCountDoesNotChangeBytes) {
  const std::size_t h = 301, w = 517;
  const Bytes src = testing::random_bytes(h * w * 3, 7);
  for (const Case& k : cases()) {
    const JitterParams p{k.b, k.c, k.s, k.h, k.order};
    EXPECT_EQ(jitter(src, h, w, 3, p, false), jitter(src, h, w, 3, p, true));
    // Sweeps split into chunks of 2^16 bytes or pixels.
    testing::expect_thread_invariant(h * w, std::size_t{1} << 16, [&] { return jitter(src, h, w, 3, p, false); });
  }
}

TEST(ColorJitter, WorksInPlace) {
  const Bytes src = testing::random_bytes(9 * 11 * 3, 3);
  for (const Case& k : cases()) {
    const JitterParams p{k.b, k.c, k.s, k.h, k.order};
    Bytes buf = src;
    ASSERT_TRUE(color_jitter_u8(buf, buf, 9, 11, 3, p));
    EXPECT_EQ(buf, jitter(src, 9, 11, 3, p, true));
  }
}

TEST(ColorJitter, BrightnessRoundsHalfAwayFromZero) {
  Bytes src(256);
  for (int i = 0; i < 256; ++i) src[i] = static_cast<std::uint8_t>(i);
  // 255 * 0.1f = 25.5 -> 26; -25.5 -> -26.
  const Bytes order = {0};
  const Bytes up = jitter(src, 1, 256, 1, {0.1, 1.0, 1.0, 0.0, order}, false);
  const Bytes down = jitter(src, 1, 256, 1, {-0.1, 1.0, 1.0, 0.0, order}, false);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(up[v], std::min(v + 26, 255));
    EXPECT_EQ(down[v], std::max(v - 26, 0));
  }
}

// Brightness and contrast compose to one table whatever their order, in the
// ordered pass (saturation active) as in the single-table shortcut.
TEST(ColorJitter, BrightnessContrastRunIsOrderIndependent) {
  const std::size_t h = 6, w = 7;
  const Bytes src = testing::random_bytes(h * w * 3, 11);
  const Bytes bc = {0, 1, 2}, cb = {1, 0, 2}, shortcut = {0, 1};
  const Bytes a = jitter(src, h, w, 3, {0.15, 1.6, 1.5, 0.0, bc}, false);
  const Bytes b = jitter(src, h, w, 3, {0.15, 1.6, 1.5, 0.0, cb}, false);
  EXPECT_EQ(a, b);
  // Saturation 1 leaves the shortcut; a saturation step applied to the
  // shortcut's table gives the ordered pass's bytes.
  const Bytes table = jitter(src, h, w, 3, {0.15, 1.6, 1.0, 0.0, shortcut}, false);
  EXPECT_EQ(a, jitter(table, h, w, 3, {0.0, 1.0, 1.5, 0.0, Bytes{2}}, false));
}

TEST(ColorJitter, SaturationZeroGivesGrey) {
  const std::size_t w = 21;  // 16 fixed-point pixels, then 5 in f32
  const Bytes src = testing::random_bytes(w * 3, 5);
  const Bytes out = jitter(src, 1, w, 3, {0.0, 1.0, 0.0, 0.0, Bytes{2}}, false);
  for (std::size_t p = 0; p < w; ++p) {
    const int r = src[3 * p], g = src[3 * p + 1], b = src[3 * p + 2];
    int grey;
    if (p < 16) {
      grey = (77 * r + 150 * g + 29 * b) >> 8;
    } else {
      grey = static_cast<int>((0.299f * r + 0.587f * g) + 0.114f * b);
    }
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[3 * p + c], grey) << p;
  }
}

TEST(ColorJitter, SaturationAndHueLeaveOtherLayoutsAlone) {
  for (std::size_t c : {1u, 4u}) {
    const Bytes src = testing::random_bytes(5 * 5 * c, 9);
    EXPECT_EQ(jitter(src, 5, 5, c, {0.0, 1.0, 0.2, 0.3, Bytes{2, 3}}, false), src);
  }
}

TEST(ColorJitter, HueThirdTurnCyclesChannels) {
  const Bytes src = testing::random_bytes(8 * 8 * 3, 13);
  const Bytes out = jitter(src, 8, 8, 3, {0.0, 1.0, 1.0, 1.0 / 3.0, Bytes{3}}, false);
  // A third of a turn about the grey axis cycles the channels (up to rounding).
  for (std::size_t p = 0; p < 64; ++p) {
    EXPECT_NEAR(out[3 * p + 1], src[3 * p], 1);
    EXPECT_NEAR(out[3 * p + 2], src[3 * p + 1], 1);
    EXPECT_NEAR(out[3 * p], src[3 * p + 2], 1);
  }
}

TEST(ColorJitter, LengthMismatch) {
  Bytes src(12), dst(11);
  const JitterParams p{};
  EXPECT_EQ(color_jitter_u8(src, dst, 2, 2, 3, p).error(), image::ImageError::data_length_mismatch(11, 12));
  EXPECT_EQ(color_jitter_u8(dst, src, 2, 2, 3, p).error(), image::ImageError::data_length_mismatch(11, 12));
  EXPECT_FALSE(color_jitter_u8(src, src, std::size_t{1} << 62, 8, 3, p).has_value());
}

}  // namespace
}  // namespace mivra::imgproc::jitter
