/*
 * Builds float taps for separable filters and turns such taps into 8-bit weights. The Gaussian and
 * box builders return taps that sum to about 1, the scale the quantizer expects; the Sobel pairs
 * stay unnormalised. No function keeps state.
 */
#include "mivra/imgproc/filter/kernels.hpp"

#include <cmath>

#include "mivra/core/saturate.hpp"

namespace mivra::imgproc::filter {

std::vector<float> gaussian_kernel_1d(std::size_t n, float sigma) {
  std::vector<float> w(n);
  // Must precede the centre computation, where n - 1 would wrap for n = 0.
  if (n == 0) return w;
  const float centre = static_cast<float>(n - 1) / 2.0f;
  const float sq = sigma * sigma;
  const float q = sq + sq;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = static_cast<float>(i) - centre;
    w[i] = std::exp(-(d * d) / q);
  }
  float s = -0.0f;
  for (float v : w) s += v;
  for (float& v : w) v /= s;
  return w;
}

std::vector<float> box_blur_kernel_1d(std::size_t n) {
  if (n == 0) return {};
  return std::vector<float>(n, 1.0f / static_cast<float>(n));
}

std::expected<std::pair<std::vector<float>, std::vector<float>>, image::ImageError> sobel_kernel_1d(
    std::size_t size) {
  if (size == 3) return std::pair{std::vector<float>{-1, 0, 1}, std::vector<float>{1, 2, 1}};
  if (size == 5) return std::pair{std::vector<float>{-1, -2, 0, 2, 1}, std::vector<float>{1, 4, 6, 4, 1}};
  return std::unexpected(image::ImageError::invalid_kernel_length(size, size));
}

std::vector<std::uint8_t> quantize_kernel_256(std::span<const float> taps) {
  std::vector<std::uint8_t> q(taps.size());
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    const float scaled = taps[i] * 256.0f;
    const float shifted = scaled + 0.5f;
    const std::uint32_t v = core::saturate_cast<std::uint32_t>(shifted);
    // Capping comes before narrowing: a lone tap of 1.0 scales to 256, which would narrow to 0.
    q[i] = static_cast<std::uint8_t>(v > 255u ? 255u : v);
    sum = static_cast<std::uint16_t>(sum + q[i]);
  }
  if (!q.empty() && sum != 256) {
    const std::size_t m = q.size() / 2;
    // Signed so that an overshoot goes negative before the clamp: 301 box taps round to 1 each,
    // giving 1 - 301 + 256 = -44, stored as 0.
    const auto centre = static_cast<std::int16_t>(static_cast<std::uint16_t>(q[m] - sum + 256));
    q[m] = core::clamp_u8(centre);
  }
  return q;
}

}  // namespace mivra::imgproc::filter
