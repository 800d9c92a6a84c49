/*
 * Tests the format names, the validation of the settings and the wording of each error. Accepted
 * settings are checked field by field against values computed with the same float arithmetic,
 * rejected ones by kind and full text. The message strings are therefore part of what these tests
 * fix, and a change of wording in preprocess.cpp has to be made here too.
 */
#include "mivra/imgproc/preprocess/preprocess.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mivra::imgproc::preprocess {
namespace {

using image::InterpolationMode;

// The rejected names are near misses: a trailing space, another digit group, a different spelling,
// a related layout. They show that the whole name must match after case folding, not just a
// prefix.
TEST(SourceFormat, FromName) {
  struct Case {
    const char* name;
    std::optional<SourceFormat> want;
  };
  const Case cases[] = {
      {"RGB", SourceFormat::Rgb8},   {"rgb8", SourceFormat::Rgb8},   {"Bgr", SourceFormat::Bgr8},
      {"BGR8", SourceFormat::Bgr8},  {"Rgba8", SourceFormat::Rgba8}, {"rgba", SourceFormat::Rgba8},
      {"bgra", SourceFormat::Bgra8}, {"BGRA8", SourceFormat::Bgra8}, {"gray8", SourceFormat::Gray8},
      {"GRAY", SourceFormat::Gray8}, {"NV12", SourceFormat::Nv12},   {"YUYV", SourceFormat::Yuyv},
      {"", std::nullopt},            {"rgb ", std::nullopt},         {"rgb24", std::nullopt},
      {"i420", std::nullopt},        {"grey", std::nullopt},         {"nv21", std::nullopt},
      {"\xc4\xb0rgb", std::nullopt},  // non-ASCII letters are not folded
  };
  // Streams the name on failure, since the loop gives every case the same source position.
  for (const Case& c : cases) EXPECT_EQ(from_name(c.name), c.want) << c.name;
  EXPECT_EQ(debug_name(SourceFormat::Nv12), "Nv12");
  // Pins the numeric values, so reordering the enumerators or inserting one before these fails
  // here.
  EXPECT_EQ(static_cast<int>(SourceFormat::Yuyv), 6);
  EXPECT_EQ(static_cast<int>(FitMode::Stretch), 1);
}

TEST(PreprocessorBuilder, BuildsConfiguration) {
  PreprocessorBuilder b;
  b.fit = FitMode::Stretch;
  // build accepts any source format, including one for which host_channels returns 0; that is
  // reported only when run_host is called.
  b.format = SourceFormat::Nv12;
  b.pad_value = 114;
  // value() throws when build fails, which ends the test as a failure instead of reading a missing
  // configuration.
  auto plain = b.build().value();
  EXPECT_EQ(plain.mean, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(plain.inv_std, (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(plain.pad_value, 114.0f);
  EXPECT_EQ(plain.format, SourceFormat::Nv12);
  EXPECT_EQ(plain.fit, FitMode::Stretch);

  b.normalize = NormalizeSettings{{0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}};
  // The builder is reused, so fit, format and pad value carry over from above; only the sampling
  // changes between rounds.
  for (auto mode : {InterpolationMode::Nearest, InterpolationMode::Bilinear, InterpolationMode::Lanczos}) {
    b.sampling = mode;
    auto cfg = b.build().value();
    EXPECT_EQ(cfg.sampling, mode);
    EXPECT_EQ(cfg.mean, b.normalize->mean);
    // Exact equality works because the expected values come from the same single-precision
    // division as in build.
    EXPECT_EQ(cfg.inv_std, (std::array<float, 3>{1.0f / 0.229f, 1.0f / 0.224f, 1.0f / 0.225f}));
  }

  // A positive subnormal std is accepted; its inverse overflows.
  b.normalize->std = {1e-40f, 1, 1};
  // 1 / 1e-40 is about 1e40, beyond the largest float of roughly 3.4e38, so the quotient becomes
  // infinity. build checks the std itself, not its inverse.
  EXPECT_EQ(b.build().value().inv_std[0], std::numeric_limits<float>::infinity());
}

// Each case has exactly one bad value, so it shows that this value alone is enough for a
// rejection. The texts also fix how special floats print: NaN, inf and -0.0 with its sign.
TEST(PreprocessorBuilder, RejectsInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::array<float, 3> mean, std;
    const char* message;
  };
  const Case cases[] = {
      {{0, 0, 0}, {1, 0, 1},
       "invalid normalize: mean [0.0, 0.0, 0.0] must be finite, std [1.0, 0.0, 1.0] must be finite and > 0"},
      {{0, 0, 0}, {1, -0.0f, 1},
       "invalid normalize: mean [0.0, 0.0, 0.0] must be finite, std [1.0, -0.0, 1.0] must be finite and > 0"},
      {{0.5f, 0, 0}, {1, -1, 1},
       "invalid normalize: mean [0.5, 0.0, 0.0] must be finite, std [1.0, -1.0, 1.0] must be finite and > 0"},
      {{0, 0, 0}, {1, nan, 1},
       "invalid normalize: mean [0.0, 0.0, 0.0] must be finite, std [1.0, NaN, 1.0] must be finite and > 0"},
      {{inf, 0, 0}, {1, 1, 1},
       "invalid normalize: mean [inf, 0.0, 0.0] must be finite, std [1.0, 1.0, 1.0] must be finite and > 0"},
      {{0, 0, 0}, {inf, 1, 1},
       "invalid normalize: mean [0.0, 0.0, 0.0] must be finite, std [inf, 1.0, 1.0] must be finite and > 0"},
  };
  for (const Case& c : cases) {
    PreprocessorBuilder b;
    b.normalize = NormalizeSettings{c.mean, c.std};
    auto r = b.build();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PreprocessError::Kind::InvalidNormalize);
    EXPECT_EQ(r.error().message(), c.message);
    // Bicubic is reported before the normalisation.
    b.sampling = InterpolationMode::Bicubic;
    // The bad normalisation is still set at this point, so the builder has two faults, and the
    // sampling one must win.
    EXPECT_EQ(b.build().error().message(),
              "unsupported sampling mode Bicubic (expected Nearest, Bilinear, or Lanczos)");
  }
  PreprocessorBuilder plain;
  // Without a normalisation to reject, the sampling must still fail by itself.
  plain.sampling = InterpolationMode::Bicubic;
  EXPECT_EQ(plain.build().error().kind(), PreprocessError::Kind::UnsupportedSampling);
}

// Builds every kind through its factory, the only way in from outside as the constructor is
// private. The float case covers the switch to exponent form: 1e-5 and 1e16 print with an
// exponent, 0.485 without. The Image case shows that the inner error's text is passed on with
// nothing added.
TEST(PreprocessError, Messages) {
  struct Case {
    PreprocessError error;
    const char* message;
  };
  const Case cases[] = {
      {PreprocessError::device_source_required(), "CUDA preprocessor requires a device-resident source image"},
      {PreprocessError::device_destination_required(),
       "CUDA preprocessor requires a device-resident destination tensor"},
      {PreprocessError::host_operands_required(),
       "CPU preprocessor requires host-resident operands (use build_cuda for device data)"},
      {PreprocessError::unsupported_channel_count(2), "unsupported source channel count 2 (expected 3 or 4)"},
      {PreprocessError::bad_destination_shape({1, 3, 224, 224}),
       "destination tensor must be [1, 3, H, W], got [1, 3, 224, 224]"},
      {PreprocessError::invalid_normalize({1e-5f, 0.485f, 1e16f}, {1, 2, 3}),
       "invalid normalize: mean [1e-5, 0.485, 1e16] must be finite, std [1.0, 2.0, 3.0] must be finite and > 0"},
      {PreprocessError::image(image::ImageError::singular_matrix()),
       "Cannot compute the determinant: matrix is singular"},
      {PreprocessError::unsupported_sampling(InterpolationMode::Bicubic),
       "unsupported sampling mode Bicubic (expected Nearest, Bilinear, or Lanczos)"},
      {PreprocessError::needs_raw_buffer(SourceFormat::Nv12),
       "source format Nv12 needs run_raw (raw device buffer), not the typed run()"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace mivra::imgproc::preprocess
