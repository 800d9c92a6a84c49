// Flips of 8-bit three-channel images: reversed row order (vertical) or
// reversed pixel order within each row (horizontal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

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

}  // namespace mivra::imgproc::flip
