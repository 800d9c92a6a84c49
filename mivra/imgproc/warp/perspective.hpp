// Perspective warp of 8-bit images with 1, 3 or 4 channels by inverse mapping.
//
// The caller gives the forward 3x3 homography (source to destination,
// row-major m0..m8). It is inverted once in single precision; each destination
// pixel divides by its own denominator and samples the source bilinearly with
// 10-bit weights. Positions outside the source, or not finite, give 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "mivra/image/image.hpp"

namespace mivra::imgproc::warp {

// Inverse of a 3x3 matrix (adjugate over the determinant, single precision,
// no fused operations). Fails with SingularMatrix when the determinant,
// scaled by |m8|^3 when m8^2 exceeds the single-precision epsilon, is below
// 1e-10 in magnitude. A NaN determinant is not singular.
[[nodiscard]] std::expected<std::array<float, 9>, image::ImageError> inverse_perspective_matrix(
    const std::array<float, 9>& m);

// Warps `src` into `dst` (any sizes, including empty ones). Fails with
// SingularMatrix before writing anything.
template <std::size_t C>
[[nodiscard]] std::expected<void, image::ImageError> warp_perspective_u8(const image::Image<std::uint8_t, C>& src,
                                                                         image::Image<std::uint8_t, C>& dst,
                                                                         const std::array<float, 9>& m);

// The same with every column evaluated by the portable per-pixel loop (the
// reference for the vector path).
template <std::size_t C>
[[nodiscard]] std::expected<void, image::ImageError> warp_perspective_u8_scalar(
    const image::Image<std::uint8_t, C>& src, image::Image<std::uint8_t, C>& dst, const std::array<float, 9>& m);

}  // namespace mivra::imgproc::warp
