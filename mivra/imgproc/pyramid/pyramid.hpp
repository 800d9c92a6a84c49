// Gaussian image pyramids: halve or double an interleaved image with the
// five-tap binomial kernel [1, 4, 6, 4, 1] (separable, weights summing to 16
// per axis), folding indices outside the image by reflect-101 (-1 -> 1,
// n -> n - 2; an axis of length 1 folds every index to 0).
//
// 8-bit images (1, 3 or 4 channels):
//   pyrdown_u8  destination ceil(w/2) x ceil(h/2); each output is the 5x5
//               weighted sum around source pixel (2x, 2y), rounded once:
//               (sum + 128) >> 8.
//   pyrup_u8    destination 2w x 2h; each axis maps sample a[i] to
//               (6a[i] + a[i-1] + a[i+1] + 4) >> 3 and (a[i] + a[i+1] + 1) >> 1,
//               rows first, the intermediate rounded to 8 bits.
// Float images (1 or 3 channels), never clamped, NaN and infinities propagate:
//   pyrdown_f32 direct 5x5 sum with weights k[i]k[j]/256, accumulated row by
//               row, left to right, every step rounded (no fused operations).
//   pyrup_f32   like pyrup_u8 without integer rounding, except that the right
//               and bottom edges use the 7:1 blend (7a[n-1] + a[n-2]) / 8 and a
//               copy of a[n-1] instead of mirroring.
//
// Every operation checks the destination size first and returns
// ImageError::InvalidImageSize(expected width, expected height, destination
// width, destination height) on a mismatch, before anything is read or
// written. An empty source with the matching empty destination succeeds.
// Results do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::pyramid {

template <std::size_t C>
concept PyramidU8Channels = (C == 1 || C == 3 || C == 4);
template <std::size_t C>
concept PyramidF32Channels = (C == 1 || C == 3);

template <std::size_t C>
  requires PyramidU8Channels<C>
[[nodiscard]] std::expected<void, image::ImageError> pyrdown_u8(const image::Image<std::uint8_t, C>& src,
                                                                image::Image<std::uint8_t, C>& dst);

template <std::size_t C>
  requires PyramidU8Channels<C>
[[nodiscard]] std::expected<void, image::ImageError> pyrup_u8(const image::Image<std::uint8_t, C>& src,
                                                              image::Image<std::uint8_t, C>& dst);

template <std::size_t C>
  requires PyramidF32Channels<C>
[[nodiscard]] std::expected<void, image::ImageError> pyrdown_f32(const image::Image<float, C>& src,
                                                                 image::Image<float, C>& dst);

template <std::size_t C>
  requires PyramidF32Channels<C>
[[nodiscard]] std::expected<void, image::ImageError> pyrup_f32(const image::Image<float, C>& src,
                                                               image::Image<float, C>& dst);

// Destination sizes: ceil(w/2) x ceil(h/2) and 2w x 2h (saturating).
[[nodiscard]] image::ImageSize pyrdown_size(image::ImageSize src);
[[nodiscard]] image::ImageSize pyrup_size(image::ImageSize src);

}  // namespace mivra::imgproc::pyramid
