// Settings of the camera preprocessor: frame formats, fit modes, the settings
// record with its validation, the validated configuration and the error type
// of the preprocessing path with its messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mivra/image/error.hpp"
#include "mivra/image/types.hpp"

namespace mivra::imgproc::preprocess {

enum class SourceFormat : std::uint8_t {
  Rgb8 = 0,  // interleaved R, G, B
  Bgr8 = 1,  // interleaved B, G, R
  Rgba8 = 2,
  Bgra8 = 3,
  Gray8 = 4,
  Nv12 = 5,  // 4:2:0 luma plane followed by interleaved U, V
  Yuyv = 6,  // packed 4:2:2 Y0 U Y1 V
};

// The variant name ("Nv12").
std::string_view debug_name(SourceFormat f);

// Format named by `name`, ASCII case-insensitive: rgb/rgb8, bgr/bgr8,
// rgba/rgba8, bgra/bgra8, gray/gray8, nv12, yuyv. Anything else gives none.
std::optional<SourceFormat> from_name(std::string_view name);

enum class FitMode : std::uint8_t {
  Letterbox = 0,  // keep the aspect ratio, fill the rest with the pad value
  Stretch = 1,    // scale to the output size
};

class PreprocessError {
 public:
  enum class Kind : std::uint8_t {
    DeviceSourceRequired = 0,
    DeviceDestinationRequired,
    HostOperandsRequired,
    UnsupportedChannelCount,
    BadDestinationShape,
    InvalidNormalize,
    Image,
    UnsupportedSampling,
    NeedsRawBuffer,
  };

  static PreprocessError device_source_required() { return PreprocessError(Kind::DeviceSourceRequired); }
  static PreprocessError device_destination_required() { return PreprocessError(Kind::DeviceDestinationRequired); }
  static PreprocessError host_operands_required() { return PreprocessError(Kind::HostOperandsRequired); }
  static PreprocessError unsupported_channel_count(std::size_t channels);
  static PreprocessError bad_destination_shape(const std::array<std::size_t, 4>& shape);
  static PreprocessError invalid_normalize(const std::array<float, 3>& mean, const std::array<float, 3>& std);
  static PreprocessError image(image::ImageError error);
  static PreprocessError unsupported_sampling(image::InterpolationMode mode);
  static PreprocessError needs_raw_buffer(SourceFormat format);

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const PreprocessError&, const PreprocessError&) = default;

 private:
  explicit PreprocessError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::size_t channels_ = 0;
  std::array<std::size_t, 4> shape_{};
  std::array<float, 3> mean_{}, std_{};
  std::optional<image::ImageError> image_;
  image::InterpolationMode sampling_ = image::InterpolationMode::Bilinear;
  SourceFormat format_ = SourceFormat::Rgb8;
};

// The validated configuration.
struct PreprocessConfig {
  std::array<float, 3> mean{0, 0, 0};
  std::array<float, 3> inv_std{1, 1, 1};
  float pad_value = 0;
  SourceFormat format = SourceFormat::Rgb8;
  image::InterpolationMode sampling = image::InterpolationMode::Bilinear;
  FitMode fit = FitMode::Letterbox;
};

struct NormalizeSettings {
  std::array<float, 3> mean;
  std::array<float, 3> std;
};

// The settings as the caller gives them.
struct PreprocessorBuilder {
  std::optional<NormalizeSettings> normalize;
  FitMode fit = FitMode::Letterbox;
  image::InterpolationMode sampling = image::InterpolationMode::Bilinear;
  SourceFormat format = SourceFormat::Rgb8;
  std::uint8_t pad_value = 0;

  // Validates the settings: Bicubic sampling fails first with
  // UnsupportedSampling; then, with normalisation, every std must be finite
  // and > 0 and every mean finite, else InvalidNormalize. The configuration
  // holds inv_std = 1 / std in single precision (1 without normalisation).
  [[nodiscard]] std::expected<PreprocessConfig, PreprocessError> build() const;
};

}  // namespace mivra::imgproc::preprocess
