#include "mivra/imgproc/color/sepia.hpp"

#include <gtest/gtest.h>

#include "mivra/imgproc/color/color_test_util.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::sepia {
namespace {

using Rgbf = image::Image<float, 3>;

std::array<float, 3> tone(float r, float g, float b) {
  Rgbf src = Rgbf::new_({1, 1}, {r, g, b}).value();
  Rgbf dst = Rgbf::from_size_val({1, 1}, 0.0f).value();
  EXPECT_TRUE(sepia_from_rgb_f32(src, dst).has_value());
  return {dst.as_slice()[0], dst.as_slice()[1], dst.as_slice()[2]};
}

TEST(Sepia, FixedMatrixWithoutClamping) {
  const auto white = tone(1, 1, 1);
  EXPECT_NEAR(white[0], 1.351f, 2e-7f);
  EXPECT_NEAR(white[1], 1.203f, 2e-7f);
  EXPECT_NEAR(white[2], 0.937f, 2e-7f);
  EXPECT_EQ(tone(0, 0, 0), (std::array<float, 3>{0, 0, 0}));
  const auto neg = tone(-1, 0, 0);
  EXPECT_FLOAT_EQ(neg[0], -0.393f);
  const auto big = tone(0, 255, 0);  // images on the 0..255 scale stay on it
  EXPECT_NEAR(big[1], 0.686f * 255, 1e-4f);
}

TEST(Sepia, EveryPixelFollowsTheFormula) {
  // A width that is no multiple of the vector block, and an image above the
  // strip threshold: every pixel within single-precision rounding.
  for (image::ImageSize size : {image::ImageSize{13, 7}, image::ImageSize{1030, 1024}}) {
    Rgbf src = Rgbf::from_size_val(size, 0.0f).value();
    const auto values = testing::random_values<float>(src.numel(), 0, 1);
    std::copy(values.begin(), values.end(), src.as_slice_mut().begin());
    Rgbf dst = Rgbf::from_size_val(size, 0.0f).value();
    ASSERT_TRUE(sepia_from_rgb_f32(src, dst).has_value());
    const auto s = src.as_slice();
    const auto d = dst.as_slice();
    for (std::size_t i = 0; i < s.size(); i += 3) {
      for (int c = 0; c < 3; ++c) {
        const float* m = &kSepiaParams[3 * c];
        const float want = (m[0] * s[i] + m[1] * s[i + 1]) + m[2] * s[i + 2];
        ASSERT_NEAR(d[i + c], want, 1e-6f) << "element " << i + c;
      }
    }
  }
}

TEST(Sepia, SizeMismatchWritesNothing) {
  Rgbf src = Rgbf::from_size_val({640, 480}, 0.5f).value();
  Rgbf dst = Rgbf::from_size_val({320, 240}, 7.0f).value();
  const auto r = sepia_from_rgb_f32(src, dst);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), image::ImageError::invalid_image_size(640, 480, 320, 240));
  for (float v : dst.as_slice()) ASSERT_EQ(v, 7.0f);
}

TEST(Sepia, SameValuesAtOneThreadAndAtAll) {
  // Above the strip threshold. (The vector blocks and the scalar tail of the
  // matrix kernel may differ in the last bit, so pixels are compared at one
  // size only.)
  Rgbf src = Rgbf::from_size_val({1030, 1024}, 0.0f).value();
  const auto values = testing::random_values<float>(src.numel(), 0, 1);
  std::copy(values.begin(), values.end(), src.as_slice_mut().begin());
  testing::expect_thread_invariant(1030 * 1024, kSerialThreshold - 1, [&] {
    Rgbf out = Rgbf::from_size_val(src.size(), 0.0f).value();
    EXPECT_TRUE(sepia_from_rgb_f32(src, out).has_value());
    return out;
  });
}

}  // namespace
}  // namespace mivra::imgproc::color::sepia
