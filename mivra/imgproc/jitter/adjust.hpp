// The single photometric adjustments of 8-bit images, one at a time: the
// contrast table about the mean, saturation as a blend with the truncated
// grey, and the hue rotation about the grey axis (the jitter's own rotation).
// Single precision is used exactly as written (separate products and sums, no
// fused multiply-add). The caller checks sizes and allocates the destination.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mivra::imgproc::jitter {

// The 256-entry contrast table of an image whose bytes sum to `sum` over
// `count` bytes: trunc(clamp(mean + (i - mean) * factor, 0, 255)) in double
// precision, NaN -> 0 (an empty image has a NaN mean: all zeros).
std::array<std::uint8_t, 256> contrast_table(std::uint64_t sum, std::size_t count, double factor);
// The byte sum of `src`.
std::uint64_t byte_sum(std::span<const std::uint8_t> src);
// dst[i] = table[src[i]].
void apply_table(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, const std::array<std::uint8_t, 256>& table);
// RGB pixels blended with their truncated gray value y = (R*0.299 + G*0.587) + B*0.114:
// trunc(clamp(y * (1 - f) + x * f)) per channel, NaN -> 0.
void adjust_saturation_rgb(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor);
// The same one pixel at a time: the definition the vector path (whole groups
// of pixels, the rest here) reproduces byte for byte.
void adjust_saturation_rgb_scalar(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor);
// RGB pixels rotated about the gray axis by factor turns: the jitter's hue
// sweep with detail::hue_coefficients(factor).
void adjust_hue_rgb(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor);

}  // namespace mivra::imgproc::jitter
