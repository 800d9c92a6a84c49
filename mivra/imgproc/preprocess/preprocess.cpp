/*
 * Turns the caller's settings into a checked configuration, maps format names to enumerators and
 * back, and words the errors of the preprocessing path. build either returns a complete
 * configuration or the first error it meets, so code that receives its result need not repeat
 * those checks. An error carries its kind and the values that belong to it; the text is put
 * together only when message is called.
 */
#include "mivra/imgproc/preprocess/preprocess.hpp"

#include <cmath>
#include <vector>

#include "mivra/core/fmt.hpp"

namespace mivra::imgproc::preprocess {
namespace {

// [a, b, c] with each value in its debug form (1.0, 0.485, NaN, inf).
std::string debug_floats(const std::array<float, 3>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::debug_float(v[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// The switch has no default, which lets compilers warn when an enumerator is added without a name.
// The fallback is for a value cast from an integer outside the enumeration.
std::string_view debug_name(SourceFormat f) {
  switch (f) {
    case SourceFormat::Rgb8: return "Rgb8";
    case SourceFormat::Bgr8: return "Bgr8";
    case SourceFormat::Rgba8: return "Rgba8";
    case SourceFormat::Bgra8: return "Bgra8";
    case SourceFormat::Gray8: return "Gray8";
    case SourceFormat::Nv12: return "Nv12";
    case SourceFormat::Yuyv: return "Yuyv";
  }
  return "?";
}

std::optional<SourceFormat> from_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string s(name);
  for (char& ch : s) {
    // Folds only A to Z by hand, so the result does not depend on the locale as tolower would, and
    // the bytes of UTF-8 letters pass unchanged.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  struct Entry {
    std::string_view name;
    SourceFormat format;
  };
  // Entries must be lower case: the input is folded before the comparison, so an entry with a
  // capital could never match.
  static constexpr Entry kNames[] = {
      {"rgb", SourceFormat::Rgb8},   {"rgb8", SourceFormat::Rgb8},   {"bgr", SourceFormat::Bgr8},
      {"bgr8", SourceFormat::Bgr8},  {"rgba", SourceFormat::Rgba8},  {"rgba8", SourceFormat::Rgba8},
      {"bgra", SourceFormat::Bgra8}, {"bgra8", SourceFormat::Bgra8}, {"gray", SourceFormat::Gray8},
      {"gray8", SourceFormat::Gray8}, {"nv12", SourceFormat::Nv12},  {"yuyv", SourceFormat::Yuyv},
  };
  for (const Entry& e : kNames) {
    if (s == e.name) return e.format;
  }
  return std::nullopt;
}

// Like the factories below, sets the kind and its own payload and leaves the other fields at their
// defaults. Equality compares every field, so two errors of one kind are equal exactly when their
// payloads are.
PreprocessError PreprocessError::unsupported_channel_count(std::size_t channels) {
  PreprocessError e(Kind::UnsupportedChannelCount);
  e.channels_ = channels;
  return e;
}

PreprocessError PreprocessError::bad_destination_shape(const std::array<std::size_t, 4>& shape) {
  PreprocessError e(Kind::BadDestinationShape);
  e.shape_ = shape;
  return e;
}

// Keeps both arrays as given, since the message prints all six values. With a NaN among them the
// error does not compare equal even to a copy of itself, as NaN differs from NaN.
PreprocessError PreprocessError::invalid_normalize(const std::array<float, 3>& mean, const std::array<float, 3>& std) {
  PreprocessError e(Kind::InvalidNormalize);
  e.mean_ = mean;
  e.std_ = std;
  return e;
}

// The one place that fills image_; message dereferences it for this kind without a test.
PreprocessError PreprocessError::image(image::ImageError error) {
  PreprocessError e(Kind::Image);
  e.image_ = std::move(error);
  return e;
}

PreprocessError PreprocessError::unsupported_sampling(image::InterpolationMode mode) {
  PreprocessError e(Kind::UnsupportedSampling);
  e.sampling_ = mode;
  return e;
}

PreprocessError PreprocessError::needs_raw_buffer(SourceFormat format) {
  PreprocessError e(Kind::NeedsRawBuffer);
  e.format_ = format;
  return e;
}

std::string PreprocessError::message() const {
  using core::FmtArg;
  using core::format;
  switch (kind_) {
    case Kind::DeviceSourceRequired: return "CUDA preprocessor requires a device-resident source image";
    case Kind::DeviceDestinationRequired: return "CUDA preprocessor requires a device-resident destination tensor";
    case Kind::HostOperandsRequired:
      return "CPU preprocessor requires host-resident operands (use build_cuda for device data)";
    case Kind::UnsupportedChannelCount:
      return format("unsupported source channel count {} (expected 3 or 4)", channels_);
    case Kind::BadDestinationShape:
      return format("destination tensor must be [1, 3, H, W], got {:?}",
                    std::vector<std::size_t>(shape_.begin(), shape_.end()));
    case Kind::InvalidNormalize:
      return format("invalid normalize: mean {:?} must be finite, std {:?} must be finite and > 0",
                    FmtArg::raw(debug_floats(mean_)), FmtArg::raw(debug_floats(std_)));
    case Kind::Image: return image_->message();
    case Kind::UnsupportedSampling:
      // The name is passed as raw text so that it appears without quotes, as Bicubic rather than
      // "Bicubic"; the format name and the float lists are handled alike.
      return format("unsupported sampling mode {:?} (expected Nearest, Bilinear, or Lanczos)",
                    FmtArg::raw(std::string(image::debug_name(sampling_))));
    case Kind::NeedsRawBuffer:
      return format("source format {:?} needs run_raw (raw device buffer), not the typed run()",
                    FmtArg::raw(std::string(debug_name(format_))));
  }
  return {};
}

std::expected<PreprocessConfig, PreprocessError> PreprocessorBuilder::build() const {
  if (sampling == image::InterpolationMode::Bicubic) {
    return std::unexpected(PreprocessError::unsupported_sampling(sampling));
  }
  // Starts as the identity, mean 0 and inv_std 1, which is what remains when no normalisation is
  // given.
  PreprocessConfig config;
  if (normalize) {
    bool valid = true;
    for (std::size_t c = 0; c < 3; ++c) {
      // isfinite rejects NaN and infinities, the comparison rejects zero and negatives. -0.0 is
      // finite but not greater than 0, so it fails as well.
      valid = valid && std::isfinite(normalize->std[c]) && normalize->std[c] > 0.0f && std::isfinite(normalize->mean[c]);
    }
    if (!valid) return std::unexpected(PreprocessError::invalid_normalize(normalize->mean, normalize->std));
    config.mean = normalize->mean;
    for (std::size_t c = 0; c < 3; ++c) config.inv_std[c] = 1.0f / normalize->std[c];
  }
  // Every 8-bit value is exact in a float. It stays in byte units here; norm_constants normalises
  // it later.
  config.pad_value = static_cast<float>(pad_value);
  config.format = format;
  config.sampling = sampling;
  config.fit = fit;
  return config;
}

}  // namespace mivra::imgproc::preprocess
