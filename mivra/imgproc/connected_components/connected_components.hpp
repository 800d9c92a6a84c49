// Connected-component labelling of the non-zero pixels of 8-bit
// single-channel images into 32-bit labels: background 0, components 1..N in
// raster order of their first pixel (the numbering of OpenCV's
// connectedComponentsWithAlgorithm with CCL_WU and 32-bit labels). Works on
// horizontal runs: stripes of rows are encoded and joined with a union-find in
// parallel, the stripe borders joined afterwards, the roots numbered in run
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::connected_components {

// Labels src into dst with 8-connectivity (or 4-connectivity) and returns the
// number of labels including the background. An image without pixels returns
// 1 and writes nothing. Fails with InvalidImageSize(src w, src h, dst w, dst h)
// when the sizes differ, and with an unsupported-operation error when the
// image is 2^32 pixels wide or more, holds 2^32 runs or more, or 2^31
// components or more (labels and run indices are 32-bit).
[[nodiscard]] std::expected<std::uint32_t, image::ImageError> connected_components(
    const image::Image<std::uint8_t, 1>& src, image::Image<std::int32_t, 1>& dst, bool eight_connected);

}  // namespace mivra::imgproc::connected_components
