// Per-channel affine maps of 8-bit images into single precision.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mivra/image/image.hpp"

namespace mivra::imgproc::normalize {

// dst[3i + c] = bias[c] + scale[c] * src[3i + c] for the first
// min(src.size() / 3, pixels, dst.size() / 3) pixels of interleaved RGB. Whole
// blocks of eight pixels use one fused multiply-add (a single rounding); the
// remaining pixels round the product before the sum. Runs on the calling
// thread; never fails.
void normalize_rgb_u8(std::span<const std::uint8_t> src, std::span<float> dst, std::size_t pixels,
                      const std::array<float, 3>& scale, const std::array<float, 3>& bias);

// out[j] = x * scale[c] + bias[c] for channels c < 3 of interleaved bytes of
// any channel count (a product, then a sum, never fused), x * 0.003921569
// for later channels, c = j mod channels. Runs on the calling thread.
void normalize_any(std::span<const std::uint8_t> src, std::span<float> dst, std::size_t channels,
                   const std::array<float, 3>& scale, const std::array<float, 3>& bias);

// dst = (src - mean[c]) / std[c] per channel, a single-precision subtraction
// followed by a true division; no check on mean or std (a zero std gives
// infinities, or NaN where the value equals the mean). Fails with
// InvalidImageSize(src w, src h, dst w, dst h) when the sizes differ.
[[nodiscard]] std::expected<void, image::ImageError> normalize_mean_std(const image::Image<float, 3>& src,
                                                                        image::Image<float, 3>& dst,
                                                                        const std::array<float, 3>& mean,
                                                                        const std::array<float, 3>& std);

// normalize_mean_std on the byte values of an 8-bit image (each byte converts
// to single precision exactly, so the result equals normalize_mean_std of the
// image's float copy). Fails as normalize_mean_std.
[[nodiscard]] std::expected<void, image::ImageError> normalize_mean_std_u8(const image::Image<std::uint8_t, 3>& src,
                                                                           image::Image<float, 3>& dst,
                                                                           const std::array<float, 3>& mean,
                                                                           const std::array<float, 3>& std);

}  // namespace mivra::imgproc::normalize
