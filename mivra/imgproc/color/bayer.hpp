// Bilinear demosaicing of 8-bit Bayer mosaics into interleaved RGB.
//
// The pattern names the filter colours of the 2x2 cell read row by row from
// pixel (0, 0). Every pixel keeps its own sample for its own colour; the other
// two colours are rounded averages of the nearest samples of that colour
// (neighbours clamped into the image). On images of at least 3 pixels in a
// dimension, the outermost rows / columns then repeat their inner neighbours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::bayer {

enum class BayerPattern : std::uint8_t { Rggb = 0, Bggr = 1, Grbg = 2, Gbrg = 3 };

// Site kinds: 0 red sample, 1 green in a red row, 2 green in a blue row,
// 3 blue sample; indexed by 2*(y mod 2) + (x mod 2).
using SiteTable = std::array<std::uint8_t, 4>;
SiteTable site_table(BayerPattern pattern);

// "rggb", "bggr", "grbg", "gbrg" (exact, lower case), else nullopt.
std::optional<BayerPattern> pattern_from_name(std::string_view name);

// Demosaics src into dst, on the calling thread or on the shared pool (the
// bytes do not depend on it). Fails with InvalidImageSize(src w, src h, dst w,
// dst h) when the sizes differ; nothing is written then.
[[nodiscard]] std::expected<void, image::ImageError> rgb_from_bayer(const image::Image<std::uint8_t, 1>& src,
                                                                    BayerPattern pattern,
                                                                    image::Image<std::uint8_t, 3>& dst);

namespace kernels {

// Writes the three bytes of output pixel (y, x) into dst (the whole image) by
// the per-pixel rule with clamped neighbours.
void demosaic_px(const std::uint8_t* src, std::uint8_t* dst, std::size_t y, std::size_t x, std::size_t height,
                 std::size_t width, const SiteTable& sites);

// Columns [1, width - 1) of an interior row y (1 <= y <= height - 2), where no
// neighbour needs clamping: vector blocks, then demosaic_px for the rest.
void demosaic_interior_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t y, std::size_t height,
                           std::size_t width, const SiteTable& sites);

}  // namespace kernels
}  // namespace mivra::imgproc::color::bayer
