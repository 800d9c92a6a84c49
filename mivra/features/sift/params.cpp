/*
 * Derives the numbers the pipeline works with from the SIFT settings, and checks the settings and
 * the image size beforehand. The derivations rely on validate() having passed: layer_sigmas and
 * detection_threshold divide by n_octave_layers. Failed checks come back as SiftConfigError
 * values, whereas an overflowing layer count throws std::bad_alloc.
 */
#include "mivra/features/sift/params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/saturate.hpp"

namespace mivra::features::sift {

std::string SiftConfigError::message() const {
  if (kind_ == Kind::InvalidConfig) return core::format("invalid SIFT configuration: {}", text_);
  return core::format("source has {} elements, need {} for {}x{}", len_, needed_, w_, h_);
}

std::vector<double> SiftConfig::layer_sigmas() const {
  const std::size_t n = n_octave_layers;
  const auto count = core::checked_add(n, 3);
  if (!count) throw std::bad_alloc();
  std::vector<double> sig(*count);
  const double k = std::pow(2.0, 1.0 / static_cast<double>(n));
  sig[0] = sigma;
  for (std::size_t i = 1; i < sig.size(); ++i) {
    // Gaussian blurs add in squares, so each step supplies only what is lacking. With sigma 1.6
    // and n = 3, layer 1 needs sqrt(2.016^2 - 1.6^2), about 1.226.
    const double prev = sigma * std::pow(k, static_cast<double>(i - 1));
    const double total = prev * k;
    sig[i] = std::sqrt(total * total - prev * prev);
  }
  return sig;
}

std::size_t kernel_size(double s) {
  // The | 1 keeps the count odd, so there is a centre tap: s = 1.6 gives 13.8, rounded to 14, then
  // 15.
  return core::saturate_cast<std::size_t>(std::nearbyint(8.0 * s + 1.0)) | 1u;
}

double base_sigma(double sigma, bool upsample) {
  const float s = static_cast<float>(sigma);
  const float d = upsample ? 1.0f : 0.25f;
  // The lower bound keeps the root real for a small sigma, so the blur is never under 0.1.
  return static_cast<double>(std::sqrt(std::max(s * s - d, 0.01f)));
}

std::size_t octave_count(std::size_t bw, std::size_t bh, bool upsample) {
  const double m = static_cast<double>(std::min(bw, bh));
  // A 1280 x 960 base gives log2(960) - 2 = 7.9, so 8 octaves, or 9 when upsampled. Tiny images
  // can fall below one, hence the max.
  const double r = std::nearbyint(std::log(m) / std::log(2.0) - 2.0);
  const long long c = core::saturate_cast<long long>(r) + (upsample ? 1 : 0);
  return static_cast<std::size_t>(std::max(1LL, c));
}

float detection_threshold(const SiftConfig& cfg) {
  // With the default settings this is floor(1.7) = 1.
  return static_cast<float>(
      std::floor(cfg.contrast_threshold * 0.5 / static_cast<double>(cfg.n_octave_layers) * 255.0));
}

std::expected<void, SiftConfigError> SiftConfig::validate(std::size_t max_octaves) const {
  if (n_octave_layers == 0) return std::unexpected(SiftConfigError::invalid("n_octave_layers must be non-zero"));
  if (!std::isfinite(sigma) || !(sigma > 0.0)) {
    return std::unexpected(
        SiftConfigError::invalid(core::format("sigma must be finite and positive, got {}", sigma)));
  }
  if (!std::isfinite(contrast_threshold) || !std::isfinite(edge_threshold)) {
    return std::unexpected(SiftConfigError::invalid("contrast and edge thresholds must be finite"));
  }
  if (max_octaves == 0) {
    return std::unexpected(
        SiftConfigError::invalid("max_octaves must be non-zero; use usize::MAX for unlimited"));
  }
  // The widest kernel is the base blur's or the last layer's (the layer blurs
  // grow with the layer index).
  const double n = static_cast<double>(n_octave_layers);
  const double k = std::pow(2.0, 1.0 / n);
  const double prev = sigma * std::pow(k, n + 1.0);
  const double total = prev * k;
  // If both squares overflow, the root is NaN and max keeps sigma, because comparing with NaN is
  // false. A sigma that large fails the width check by itself.
  const double widest = std::max({sigma, std::sqrt(total * total - prev * prev)});
  if (!(8.0 * widest + 1.0 <= static_cast<double>(kMaxKernelTaps))) {
    return std::unexpected(SiftConfigError::invalid(
        core::format("sigma {} needs Gaussian kernels wider than {} taps", sigma, kMaxKernelTaps)));
  }
  return {};
}

std::expected<void, SiftConfigError> validate_source(std::size_t len, std::size_t w, std::size_t h) {
  if (w == 0 || h == 0) return std::unexpected(SiftConfigError::invalid("image dimensions must be non-zero"));
  const auto needed = core::checked_mul(w, h);
  if (!needed) return std::unexpected(SiftConfigError::invalid("image dimensions overflow"));
  // A slice longer than w * h is accepted.
  if (len < *needed) return std::unexpected(SiftConfigError::source_too_small(len, *needed, w, h));
  return {};
}

}  // namespace mivra::features::sift
