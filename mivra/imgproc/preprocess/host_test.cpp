/*
 * Tests the CPU preprocessing path, from the placement arithmetic through whole runs to its error
 * results. Seeded noise frames go through run_host, and the output is compared exactly, not within
 * a tolerance, with a second way of getting the same values: the RGB run for RGBA input, or a
 * separate resize at the placed size with the padding added. The noise and config helpers supply
 * the input for these runs. The remaining tests pin thread independence, the order of the checks
 * and the constants.
 */
#include "mivra/imgproc/preprocess/host.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/resize/fused.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::preprocess {
namespace {

using image::InterpolationMode;

// The odd pixel shows in 1080x1920 into 641x640: s is 1/3, the width 360, and 281 spare columns
// split into 140 on the left and 141 on the right.
TEST(Placement, LetterboxAndStretch) {
  struct Case {
    FitMode fit;
    std::size_t src_w, src_h, out_w, out_h;
    Placement want;
  };
  const Case cases[] = {
      {FitMode::Letterbox, 1920, 1080, 640, 640, {640, 360, 0, 140, true}},
      {FitMode::Letterbox, 2, 1, 3, 3, {3, 2, 0, 0, true}},          // the extra pad row at the bottom
      {FitMode::Letterbox, 1080, 1920, 641, 640, {360, 640, 140, 0, true}},
      {FitMode::Letterbox, 640, 480, 320, 240, {320, 240, 0, 0, false}},
      {FitMode::Letterbox, 10000, 1, 4, 4, {4, 1, 0, 1, true}},     // 0.0004 rounds to 0, clamped to 1
      {FitMode::Letterbox, 0, 5, 4, 4, {1, 4, 1, 0, true}},          // an empty frame still places one column
      {FitMode::Stretch, 1920, 1080, 640, 640, {640, 640, 0, 0, false}},
      {FitMode::Stretch, 3, 3, 0, 7, {0, 7, 0, 0, false}},
  };
  for (const Case& c : cases) {
    const Placement at = place(c.fit, c.src_w, c.src_h, c.out_w, c.out_h);
    EXPECT_EQ(at.width, c.want.width) << c.src_w << "x" << c.src_h;
    EXPECT_EQ(at.height, c.want.height) << c.src_w << "x" << c.src_h;
    EXPECT_EQ(at.pad_x, c.want.pad_x) << c.src_w << "x" << c.src_h;
    EXPECT_EQ(at.pad_y, c.want.pad_y) << c.src_w << "x" << c.src_h;
    EXPECT_EQ(at.letterboxed, c.want.letterboxed) << c.src_w << "x" << c.src_h;
  }
}

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
// platform. The cast keeps the low eight bits of each draw.
std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Mean and std differ from channel to channel, so using the constants of the wrong channel changes
// the output. The result of build is dereferenced unchecked; callers must not pass Bicubic, which
// build refuses.
PreprocessConfig config(SourceFormat format, InterpolationMode sampling, FitMode fit) {
  PreprocessorBuilder b;
  b.format = format;
  b.sampling = sampling;
  b.fit = fit;
  b.pad_value = 114;
  b.normalize = NormalizeSettings{{0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}};
  return *b.build();
}

// The letterboxed output is the pad value around the fused kernel's result at
// the placed size; nearest sampling of RGBA equals that of RGB with the alpha
// dropped (both normalise the same sampled byte).
TEST(RunHost, LetterboxWindowAndFourChannels) {
  const std::size_t w = 37, h = 23, ow = 20, oh = 16;
  const auto rgba = noise(w * h * 4, 1);
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (std::size_t i = 0; i < w * h; ++i) {
    for (std::size_t c = 0; c < 3; ++c) rgb[3 * i + c] = rgba[4 * i + c];
  }
  const auto c3 = config(SourceFormat::Bgr8, InterpolationMode::Nearest, FitMode::Letterbox);
  const auto c4 = config(SourceFormat::Bgra8, InterpolationMode::Nearest, FitMode::Letterbox);
  // The two buffers start with different values, so an element that neither run writes makes the
  // comparison fail instead of matching by accident.
  std::vector<float> out3(3 * ow * oh, -1.0f), out4(3 * ow * oh, -2.0f);
  ASSERT_TRUE(run_host(c3, rgb, w, h, out3, ow, oh));
  ASSERT_TRUE(run_host(c4, rgba, w, h, out4, ow, oh));
  EXPECT_EQ(out3, out4);

  const Placement at = place(FitMode::Letterbox, w, h, ow, oh);
  ASSERT_EQ(at.height, 12u);  // round(20/37 * 23) = round(12.43)
}

// The letterboxed output is the pad value around the fused kernel's result at
// the placed size, for every sampling (the kernel writes straight into the
// window of the output planes); 40x24 into 20x16 places an exact 2x reduction.
TEST(RunHost, LetterboxWindowEqualsThePlacedResize) {
  struct Size {
    std::size_t w, h, ow, oh;
  };
  // The first two sizes are placed as 20x12 with two rows above and below. The third is bound by
  // its height: s = 21/37, the width is round(13.05) = 13, and the three spare columns split into
  // one on the left and two on the right.
  for (const Size sz : {Size{37, 23, 20, 16}, Size{40, 24, 20, 16}, Size{23, 37, 16, 21}}) {
    const auto rgb = noise(sz.w * sz.h * 3, 4);
    for (InterpolationMode sampling :
         {InterpolationMode::Nearest, InterpolationMode::Bilinear, InterpolationMode::Lanczos}) {
      SCOPED_TRACE(::testing::Message() << sz.w << "x" << sz.h << " " << static_cast<int>(sampling));
      const auto c3 = config(SourceFormat::Rgb8, sampling, FitMode::Letterbox);
      std::vector<float> out(3 * sz.ow * sz.oh, -1.0f);
      ASSERT_TRUE(run_host(c3, rgb, sz.w, sz.h, out, sz.ow, sz.oh));
      const Placement at = place(FitMode::Letterbox, sz.w, sz.h, sz.ow, sz.oh);
      const NormConstants k = norm_constants(c3);
      const resize::NormalizeParams params{k.scale, k.bias};
      // Packed tightly at the placed size, without padding, so its row step is at.width while that
      // of out is sz.ow.
      std::vector<float> window(3 * at.width * at.height);
      const auto r =
          sampling == InterpolationMode::Nearest
              ? resize::resize_normalize_to_tensor_u8_to_f32_nearest(rgb, sz.w, sz.h, window, at.width, at.height,
                                                                      params)
          : sampling == InterpolationMode::Bilinear
              ? resize::resize_normalize_to_tensor_u8_to_f32_bilinear(rgb, sz.w, sz.h, window, at.width, at.height,
                                                                       params)
              : resize::resize_normalize_to_tensor_u8_to_f32_separable(rgb, sz.w, sz.h, window, at.width,
                                                                        at.height, params, sampling, true);
      ASSERT_TRUE(r);
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t y = 0; y < sz.oh; ++y) {
          for (std::size_t x = 0; x < sz.ow; ++x) {
            const bool inside =
                y >= at.pad_y && y < at.pad_y + at.height && x >= at.pad_x && x < at.pad_x + at.width;
            // Translates output coordinates into the packed window. With a 20x12 window at pad_y =
            // 2, plane 1, row 2, column 0 is window value (12 + 2 - 2) * 20 = 240 and output value
            // (16 + 2) * 20 = 360. The index is evaluated only inside the window, where the
            // subtractions cannot wrap.
            const float want = inside ? window[(c * at.height + y - at.pad_y) * at.width + x - at.pad_x] : k.pad[c];
            ASSERT_EQ(out[(c * sz.oh + y) * sz.ow + x], want) << c << " " << y << " " << x;
          }
        }
      }
    }
  }
}

// The frame is placed as 160x108 with pad_y = 10, so the first group of 16 rows holds both padding
// and window rows, and so does the last. That covers the split inside a task as well as between
// tasks.
TEST(RunHost, SameResultOnOneThread) {
  const std::size_t w = 301, h = 203, ow = 160, oh = 128;
  for (SourceFormat format : {SourceFormat::Rgb8, SourceFormat::Rgba8}) {
    const auto frame = noise(w * h * host_channels(format), 3);
    for (InterpolationMode sampling :
         {InterpolationMode::Bilinear, InterpolationMode::Nearest, InterpolationMode::Lanczos}) {
      const auto c = config(format, sampling, FitMode::Letterbox);
      SCOPED_TRACE(::testing::Message() << static_cast<int>(format) << " " << static_cast<int>(sampling));
      // Output rows in groups of 16.
      testing::expect_thread_invariant(oh, 16, [&] {
        // A fresh buffer for each call, so no run can see values left by another.
        std::vector<float> out(3 * ow * oh);
        EXPECT_TRUE(run_host(c, frame, w, h, out, ow, oh));
        return out;
      });
    }
  }
}

TEST(RunHost, Errors) {
  // Twenty bytes: exactly one 1x5 frame of four channels. The cases below keep this buffer and
  // vary the settings or the claimed size.
  const auto frame = noise(1 * 5 * 4, 2);
  std::vector<float> out(3 * 4 * 4);
  const auto bilinear = config(SourceFormat::Rgba8, InterpolationMode::Bilinear, FitMode::Stretch);
  auto r = run_host(bilinear, frame, 1, 5, out, 4, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid image size (1, 5) mismatch (2, 2)");
  // The same frame passes with nearest sampling, whose minimum is 1x1.
  EXPECT_TRUE(run_host(config(SourceFormat::Rgba8, InterpolationMode::Nearest, FitMode::Stretch), frame, 1, 5, out,
                       4, 4));
  // An empty output returns before the 2x2 minimum for bilinear is looked at, so the frame
  // rejected above is accepted here.
  EXPECT_TRUE(run_host(bilinear, frame, 1, 5, std::span<float>(), 0, 4));  // nothing to write
  // The format is checked before the lengths, so the size of the frame plays no part in this
  // error.
  r = run_host(config(SourceFormat::Nv12, InterpolationMode::Nearest, FitMode::Stretch), frame, 1, 5, out, 4, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PreprocessError::Kind::UnsupportedChannelCount);
  // 2x5 satisfies the bilinear minimum, which leaves the length as the only fault: 2 * 5 * 4 = 40
  // bytes expected, 20 given.
  r = run_host(bilinear, frame, 2, 5, out, 4, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Data length (20) does not match the image size (40)");
}

TEST(NormConstants, PadGoesThroughTheNormalisation) {
  PreprocessorBuilder b;
  b.pad_value = 114;
  // Without normalisation the mean is 0 and inv_std is 1, so the scale is just 1/255 and the pad
  // is the byte value times that.
  const NormConstants k = norm_constants(*b.build());
  EXPECT_EQ(k.scale[0], 1.0f / 255.0f);
  EXPECT_EQ(k.bias[1], -0.0f);
  // Written as a product with the rounded 1/255, the way norm_constants computes it; 114 / 255
  // rounds only once and need not give the same float.
  EXPECT_EQ(k.pad[2], 114.0f * (1.0f / 255.0f));
}

}  // namespace
}  // namespace mivra::imgproc::preprocess
