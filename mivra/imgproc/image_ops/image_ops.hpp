// Whole-image operations of the Python Image class that are not an imaging
// kernel of their own family: sample-type casts, the photometric adjustments
// (contrast, saturation, hue), element-size-generic flips, quarter turns, crop
// and nearest-neighbour resize, and the per-channel normalisation of any
// channel count. Each works on plain sample spans of interleaved pixels; the
// caller checks sizes and allocates the destination. Single precision is used
// exactly as written (separate products and sums, no fused multiply-add).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mivra::imgproc::image_ops {

// ---- sample types ----------------------------------------------------------------

// v * 257 (0 -> 0, 255 -> 65535).
void u16_from_u8(std::span<const std::uint8_t> src, std::span<std::uint16_t> dst);
// v >> 8, the high byte (65535 -> 255, 32768 -> 128).
void u8_from_u16(std::span<const std::uint16_t> src, std::span<std::uint8_t> dst);
// v / 255 as a single-precision division.
void f32_from_u8(std::span<const std::uint8_t> src, std::span<float> dst);
// round(x * 255) with the product in single precision, ties away from zero,
// saturated to 0..255; NaN -> 0.
void u8_from_f32(std::span<const float> src, std::span<std::uint8_t> dst);

// ---- photometric adjustments --------------------------------------------------------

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
// RGB pixels rotated about the gray axis by factor * 2*pi (single precision).
void adjust_hue_rgb(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor);
// The two above one pixel at a time; the vector paths (whole groups of
// pixels, the rest here) give the same bytes.
void adjust_saturation_rgb_scalar(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor);
void adjust_hue_rgb_scalar(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, float factor);

// ---- geometry of n-byte pixels ---------------------------------------------------------
// An image of no bytes (zero height, width or pixel size) costs constant time,
// whatever the other sizes.

// Rows reversed (vertical) or pixels reversed within each row (horizontal);
// `pixel_bytes` bytes per pixel; src and dst of height * width * pixel_bytes bytes.
void flip_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t height, std::size_t width,
                std::size_t pixel_bytes, bool vertical);
// k quarter turns counter-clockwise (k in 0..3) of an H x W image of n-byte
// pixels: k = 1 moves (i, j) to (W - 1 - j, i) of a W x H result, k = 2 pixel p
// to H*W - 1 - p, k = 3 (i, j) to (j, H - 1 - i).
void rot90_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t height, std::size_t width,
                 std::size_t pixel_bytes, int k);
// The width x height window at (x, y) of a source `src_width` pixels wide
// (the caller checked the bounds).
void crop_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_width, std::size_t x,
                std::size_t y, std::size_t width, std::size_t height, std::size_t pixel_bytes);
// Nearest neighbour from src_h x src_w (both > 0) to dst_h x dst_w with the
// top-left rule: source column min(x * src_w / dst_w, src_w - 1), exact in
// 128 bits, rows likewise; repeated source rows are copied from the previous
// output row.
void resize_nearest_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_h,
                          std::size_t src_w, std::size_t dst_h, std::size_t dst_w, std::size_t pixel_bytes);

// ---- normalisation ---------------------------------------------------------------------

// out[j] = x * scale[c] + bias[c] for channels c < 3 (a product, then a sum),
// x * 0.003921569 for later channels, c = j mod channels.
void normalize_any(std::span<const std::uint8_t> src, std::span<float> dst, std::size_t channels,
                   const std::array<float, 3>& scale, const std::array<float, 3>& bias);

}  // namespace mivra::imgproc::image_ops
