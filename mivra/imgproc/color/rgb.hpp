// Channel order and alpha: RGB <-> BGR, RGB -> RGBA/BGRA (alpha 255), and alpha
// removal from RGBA/BGRA, optionally compositing over an opaque background.
//
// Alpha removal without a background drops the alpha channel. With a background
// (bR, bG, bB), in RGB order for both source layouts, each channel X becomes
//   a = A / 255;  v = a*X + (1 - a)*bX        (float, every step rounded, no FMA)
//   round v half away from zero, limited to 255.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::rgb {

inline constexpr std::size_t kChannelBlockU8 = 16;
inline constexpr std::size_t kChannelBlockF32 = 4;

// An opaque background colour in R, G, B order.
using Background = std::array<std::uint8_t, 3>;

namespace kernels {

// Per-pixel compositing of one channel value over its background component.
std::uint8_t composite(std::uint8_t x, std::uint8_t alpha, std::uint8_t background);

// Scalar kernels over n consecutive interleaved pixels: the reference results.
void bgr_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void bgr_from_rgb_f32_scalar(const float* src, float* dst, std::size_t n);
void bgra_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void rgba_from_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// Alpha removal; `background` null drops alpha, else composites over it.
void rgb_from_rgba_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background);
void rgb_from_bgra_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background);

// Vector kernels (best SIMD target of this CPU, scalar tail), byte-exact.
void bgr_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void bgr_from_rgb_f32_kernel(const float* src, float* dst, std::size_t n);
void bgra_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void rgba_from_rgb_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// The same bytes written with streaming stores (simd/stream_store.hpp).
void bgr_from_rgb_u8_streamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void bgr_from_rgb_f32_streamed(const float* src, float* dst, std::size_t n);
void bgra_from_rgb_u8_streamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void rgba_from_rgb_u8_streamed(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
void rgb_from_rgba_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background);
void rgb_from_bgra_u8_kernel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Background* background);

}  // namespace kernels

// (c0, c1, c2) -> (c2, c1, c0); its own inverse.
[[nodiscard]] std::expected<void, image::ImageError> bgr_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                                       image::Image<std::uint8_t, 3>& dst);
[[nodiscard]] std::expected<void, image::ImageError> bgr_from_rgb_impl(const image::Image<float, 3>& src,
                                                                       image::Image<float, 3>& dst);
// (R, G, B) -> (B, G, R, 255) and (R, G, B, 255).
[[nodiscard]] std::expected<void, image::ImageError> bgra_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                                        image::Image<std::uint8_t, 4>& dst);
[[nodiscard]] std::expected<void, image::ImageError> rgba_from_rgb_impl(const image::Image<std::uint8_t, 3>& src,
                                                                        image::Image<std::uint8_t, 4>& dst);

// Alpha removal from R, G, B, A (resp. B, G, R, A) pixels into R, G, B, split
// into groups of 16 rows on the shared pool.
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_rgba(const image::Image<std::uint8_t, 4>& src,
                                                                   image::Image<std::uint8_t, 3>& dst,
                                                                   std::optional<Background> background);
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_bgra(const image::Image<std::uint8_t, 4>& src,
                                                                   image::Image<std::uint8_t, 3>& dst,
                                                                   std::optional<Background> background);

}  // namespace mivra::imgproc::color::rgb
