// resize_fast_u8_aa: the one entry point for resizing an interleaved 8-bit RGB
// image. Checks the sizes, takes the exact-2x bilinear shortcuts first and runs
// the kernel of the interpolation mode.
#pragma once

#include <cstdint>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"
#include "mivra/image/types.hpp"

namespace mivra::imgproc::resize {

// Resizes src into dst (whose size is the target size). `antialias` widens the
// Lanczos and Bicubic kernels when shrinking and is ignored otherwise.
// An empty destination succeeds without work. Errors (InvalidImageSize):
// an empty source, reported as (src w, src h, 1, 1); a bilinear resize from a
// source narrower or lower than 2 pixels that is not an exact 2x case,
// reported as (src w, src h, 2, 2).
[[nodiscard]] std::expected<void, image::ImageError> resize_fast_u8_aa(const image::Image<std::uint8_t, 3>& src,
                                                                       image::Image<std::uint8_t, 3>& dst,
                                                                       image::InterpolationMode mode, bool antialias);

}  // namespace mivra::imgproc::resize
