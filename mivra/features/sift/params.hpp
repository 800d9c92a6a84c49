// SIFT settings: the parameter record, its validation, the per-layer blurs
// and the Gaussian kernel sizes, with OpenCV's SIFT constants.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace mivra::features::sift {

// Errors of the SIFT pipeline and of its settings.
class SiftConfigError {
 public:
  enum class Kind { InvalidConfig, SourceTooSmall };

  static SiftConfigError invalid(std::string text) {
    SiftConfigError e;
    e.kind_ = Kind::InvalidConfig;
    e.text_ = std::move(text);
    return e;
  }
  static SiftConfigError source_too_small(std::size_t len, std::size_t needed, std::size_t w, std::size_t h) {
    SiftConfigError e;
    e.kind_ = Kind::SourceTooSmall;
    e.len_ = len;
    e.needed_ = needed;
    e.w_ = w;
    e.h_ = h;
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text of an InvalidConfig error.
  const std::string& text() const { return text_; }
  // "invalid SIFT configuration: ..." or "source has N elements, need ...".
  std::string message() const;
  friend bool operator==(const SiftConfigError&, const SiftConfigError&) = default;

 private:
  Kind kind_ = Kind::InvalidConfig;
  std::string text_;
  std::size_t len_ = 0, needed_ = 0, w_ = 0, h_ = 0;
};

// Largest Gaussian kernel the scale space builds (taps). A sigma whose blurs
// would need more is refused by validate(): such kernels are wider than any
// image they could be applied to many times over, and the blur would run for
// hours.
inline constexpr std::size_t kMaxKernelTaps = 65535;

struct SiftConfig {
  std::size_t n_features = 0;       // 0 keeps every keypoint
  std::size_t n_octave_layers = 3;  // n
  double contrast_threshold = 0.04;
  double edge_threshold = 10.0;
  double sigma = 1.6;

  // The n + 3 layer blurs: sig[0] = sigma, sig[i] takes layer i - 1 to layer i.
  std::vector<double> layer_sigmas() const;

  // Checks the settings in order (layers, sigma, thresholds, max_octaves,
  // kernel width); returns the InvalidConfig error of the first failure.
  [[nodiscard]] std::expected<void, SiftConfigError> validate(std::size_t max_octaves) const;
};

// Checks an image of w x h values held in a slice of `len` values.
[[nodiscard]] std::expected<void, SiftConfigError> validate_source(std::size_t len, std::size_t w, std::size_t h);

// Number of taps of the Gaussian kernel of blur s: round_half_even(8s + 1) | 1,
// saturating.
std::size_t kernel_size(double s);

// Blur of the base image: sqrt(max(sigma^2 - d, 0.01)) in single precision,
// d = 1 when upsampling and 0.25 otherwise.
double base_sigma(double sigma, bool upsample);

// Number of octaves for a base image of bw x bh (before the max_octaves limit).
std::size_t octave_count(std::size_t bw, std::size_t bh, bool upsample);

// Detection threshold floor(contrast_threshold * 0.5 / n * 255) as float.
float detection_threshold(const SiftConfig& cfg);

}  // namespace mivra::features::sift
