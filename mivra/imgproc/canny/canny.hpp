// Canny edge detector on 8-bit single-channel images, equal byte for byte to
// OpenCV's Canny with a 3x3 Sobel aperture: replicated-border Sobel
// derivatives, L1 or L2 gradient magnitude, integer non-maximum suppression
// (tangent constant 13573 in Q15) and hysteresis from the strong maxima
// through 8-connected weak maxima.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::canny {

// Writes 255 on edge pixels of dst and 0 elsewhere. Thresholds are swapped
// when low > high; with l2_gradient they are limited to 32767 and squared
// (when positive); both are then floored to 32-bit integers (saturating, NaN
// gives 0). An image without pixels succeeds without writing. Fails with
// InvalidImageSize(src w, src h, dst w, dst h) when the sizes differ.
[[nodiscard]] std::expected<void, image::ImageError> canny(const image::Image<std::uint8_t, 1>& src,
                                                           image::Image<std::uint8_t, 1>& dst, double low_threshold,
                                                           double high_threshold, bool l2_gradient);

// The 3x3 Sobel derivatives of src with replicated borders into dx and dy
// (width * height values each, row-major).
void sobel3_i16(const image::Image<std::uint8_t, 1>& src, std::span<std::int16_t> dx, std::span<std::int16_t> dy);

// Edge-map cell values, on a (width + 2) x (height + 2) map whose outer ring
// stays kNotEdge.
inline constexpr std::uint8_t kCandidate = 0;
inline constexpr std::uint8_t kNotEdge = 1;
inline constexpr std::uint8_t kEdge = 2;

// Tiled hysteresis: turns every candidate cell 8-connected through candidates
// to one of the seeds (padded indices of kEdge cells, in raster order) into
// kEdge. Tiles of 256 x 64 pixels flood in parallel and repeat across tile
// borders until nothing changes, which is the closure of one serial flood.
void hysteresis_parallel(std::span<std::uint8_t> map, const std::vector<std::size_t>& seeds, std::size_t width,
                         std::size_t height);

}  // namespace mivra::imgproc::canny
