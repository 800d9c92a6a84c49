// Grey-level erosion and dilation of 8-bit images with 1, 3 or 4 channels.
// Every output sample is the minimum (erode) or maximum (dilate) of the
// samples of its channel under the structuring element anchored on the pixel,
// after the image is extended at its borders by a padding mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"
#include "mivra/imgproc/morphology/kernels.hpp"
#include "mivra/imgproc/padding/padding.hpp"

namespace mivra::imgproc::morphology {

// Writes dst = erosion / dilation of src. An element without members (or with
// a zero side) gives an all-zero output; an image without pixels succeeds
// without work. Fails with InvalidImageSize(src w, src h, dst w, dst h) when
// the sizes differ, and with the tensor shape-overflow error when the padded
// image ((h + 2 (kh / 2)) x (w + 2 (kw / 2)) x C) cannot be sized.
template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
[[nodiscard]] std::expected<void, image::ImageError> erode(const image::Image<std::uint8_t, C>& src,
                                                           image::Image<std::uint8_t, C>& dst,
                                                           const StructuringElement& element,
                                                           padding::PaddingMode mode,
                                                           std::array<std::uint8_t, C> constant);

template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
[[nodiscard]] std::expected<void, image::ImageError> dilate(const image::Image<std::uint8_t, C>& src,
                                                            image::Image<std::uint8_t, C>& dst,
                                                            const StructuringElement& element,
                                                            padding::PaddingMode mode,
                                                            std::array<std::uint8_t, C> constant);

// Padded size [height, width] of an image under an element, or nullopt when a
// sum or the byte count overflows.
std::optional<std::array<std::size_t, 2>> padded_size(std::size_t width, std::size_t height,
                                                      const StructuringElement& element, std::size_t channels);

}  // namespace mivra::imgproc::morphology
