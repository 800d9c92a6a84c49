// Contrast-limited adaptive histogram equalisation of 8-bit single-channel
// images, with OpenCV's tiling, padding, clipping, redistribution and table
// rounding (createCLAHE(clip_limit, (tiles_x, tiles_y)).apply), and a bilinear
// blend of the four nearest tile tables computed in fused single-precision
// steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::clahe {

// Writes the equalised image into dst. clip_limit <= 0 or NaN disables
// clipping. Fails, before writing anything, with InvalidImageSize:
// (src w, src h, dst w, dst h) when the sizes differ; (tiles_x, tiles_y, 1, 1)
// when a grid side is 0, when a side reaches 2^31, when the tables
// (tiles_x * tiles_y * 256 bytes) cannot be sized or a tile holds 2^31 pixels
// or more; (w, h, 1, 1) when the image has no pixels.
[[nodiscard]] std::expected<void, image::ImageError> clahe(const image::Image<std::uint8_t, 1>& src,
                                                           image::Image<std::uint8_t, 1>& dst, std::size_t tiles_x,
                                                           std::size_t tiles_y, double clip_limit);

}  // namespace mivra::imgproc::clahe
