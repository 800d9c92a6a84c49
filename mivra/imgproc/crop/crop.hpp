// Crop: copies a window out of an 8-bit three-channel image, or out of an
// image of n-byte pixels held as plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mivra/image/image.hpp"

namespace mivra::imgproc::crop {

// Succeeds when the window with top-left corner (x, y) and size `window` lies
// inside a source of size `source`; an overflowing sum counts as outside.
// Fails with PixelOutOfBounds(x + width, y + height, source width, source
// height), each sum saturated to the largest size value.
[[nodiscard]] std::expected<void, image::ImageError> check_crop_bounds(image::ImageSize source, std::size_t x,
                                                                       std::size_t y, image::ImageSize window);

// Copies the window of `dst`'s size at (x, y) of `src` into `dst`. Fails as
// check_crop_bounds, before writing anything. Crops of at least 2^18 bytes are
// copied by a row-parallel loop (16 rows per item), smaller ones serially.
[[nodiscard]] std::expected<void, image::ImageError> crop_image(const image::Image<std::uint8_t, 3>& src,
                                                                image::Image<std::uint8_t, 3>& dst, std::size_t x,
                                                                std::size_t y);

// The width x height window at (x, y) of a source `src_width` pixels wide, of
// `pixel_bytes` bytes per pixel, copied row by row into `dst` (width * height *
// pixel_bytes bytes). The caller checked the bounds (check_crop_bounds).
void crop_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_width, std::size_t x,
                std::size_t y, std::size_t width, std::size_t height, std::size_t pixel_bytes);

}  // namespace mivra::imgproc::crop
