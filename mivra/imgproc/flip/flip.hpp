// Flips of 8-bit three-channel images: reversed row order (vertical) or
// reversed pixel order within each row (horizontal); the same flips and the
// quarter turns of images of n-byte pixels held as plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mivra/image/image.hpp"

namespace mivra::imgproc::flip {

// Destination row r = source row height - 1 - r. Fails with
// InvalidImageSize(src w, src h, dst w, dst h) when the sizes differ.
[[nodiscard]] std::expected<void, image::ImageError> vertical_flip(const image::Image<std::uint8_t, 3>& src,
                                                                   image::Image<std::uint8_t, 3>& dst);

// Destination pixel (width - 1 - x, y) = source pixel (x, y). Fails as
// vertical_flip.
[[nodiscard]] std::expected<void, image::ImageError> horizontal_flip(const image::Image<std::uint8_t, 3>& src,
                                                                     image::Image<std::uint8_t, 3>& dst);

// Row kernel of the horizontal flip: dst pixel n - 1 - i = src pixel i, for
// n three-byte pixels. The rows must not overlap.
void hflip_rgb_u8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// The portable loop that defines hflip_rgb_u8's result.
void hflip_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

// ---- n-byte pixels ----------------------------------------------------------------
// An image of no bytes (zero height, width or pixel size) costs constant time,
// whatever the other sizes. The caller checks the sizes and allocates `dst`.

// Rows reversed (vertical) or pixels reversed within each row (horizontal);
// `pixel_bytes` bytes per pixel; src and dst of height * width * pixel_bytes
// bytes, not overlapping. Three-byte rows go through hflip_rgb_u8.
void flip_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t height, std::size_t width,
                std::size_t pixel_bytes, bool vertical);
// k quarter turns counter-clockwise (k in 0..3) of an H x W image of n-byte
// pixels: k = 1 moves (i, j) to (W - 1 - j, i) of a W x H result, k = 2 pixel p
// to H*W - 1 - p, k = 3 (i, j) to (j, H - 1 - i).
void rot90_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t height, std::size_t width,
                 std::size_t pixel_bytes, int k);

}  // namespace mivra::imgproc::flip
