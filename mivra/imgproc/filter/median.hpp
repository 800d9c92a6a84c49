// Median filter of 8-bit images (1 or 3 interleaved channels): every sample
// becomes the exact median of the k x k samples of its channel around it
// (k = 3 or 5), positions outside the image taking the nearest edge sample.
// The bytes equal OpenCV's medianBlur for these sizes and do not depend on
// the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::filter {

template <std::size_t C>
concept MedianChannels = (C == 1 || C == 3);

// Fails with InvalidImageSize when dst differs in size from src and with
// InvalidKernelLength(k, k) unless k is 3 or 5; dst is untouched then. An
// empty image succeeds without reading or writing.
template <std::size_t C>
  requires MedianChannels<C>
[[nodiscard]] std::expected<void, image::ImageError> median_blur(const image::Image<std::uint8_t, C>& src,
                                                                 image::Image<std::uint8_t, C>& dst,
                                                                 std::size_t kernel_size);

}  // namespace mivra::imgproc::filter
