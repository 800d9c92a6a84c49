// Affine warp of 8-bit images with 1, 3 or 4 channels by inverse mapping.
//
// The caller gives the forward 2x3 matrix (source to destination, row-major
// m0..m5: (x, y) -> (m0 x + m1 y + m2, m3 x + m4 y + m5)) and a destination of
// the output size. The matrix is inverted once in single precision; every
// destination pixel samples the source bilinearly (10-bit weights) at its
// inverse-mapped position, with replicated edges inside the valid span of its
// row and 0 outside it. Pixel positions are integer indices (no half-pixel
// offset).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/image.hpp"

namespace mivra::imgproc::warp {

// Inverse of a 2x3 affine matrix: a source point (a x + b y + c, d x + e y + f)
// for a destination point (x, y). A singular matrix gives all zeros.
struct AffineInverse {
  float a, b, c, d, e, f;
};
AffineInverse invert_affine(const std::array<float, 6>& m);

// Warps `src` into `dst` (any sizes, including empty ones). Never fails: a
// singular matrix fills the destination with the source's pixel (0, 0), and an
// empty source gives an all-zero destination.
template <std::size_t C>
[[nodiscard]] std::expected<void, image::ImageError> warp_affine_u8(const image::Image<std::uint8_t, C>& src,
                                                                    image::Image<std::uint8_t, C>& dst,
                                                                    const std::array<float, 6>& m);

// The same with the unclamped inner spans computed by the portable loop only
// (the reference for the vector path).
template <std::size_t C>
[[nodiscard]] std::expected<void, image::ImageError> warp_affine_u8_scalar(const image::Image<std::uint8_t, C>& src,
                                                                           image::Image<std::uint8_t, C>& dst,
                                                                           const std::array<float, 6>& m);

}  // namespace mivra::imgproc::warp
