// Border padding of 8-bit images: the destination holds the source at
// (left, top) surrounded by a border of the given widths, filled with a
// constant pixel or with source pixels picked by a coordinate-mapping rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::padding {

// How a border pixel at coordinate c (relative to the source, c < 0 or
// c >= n on an axis of n pixels) is filled.
enum class PaddingMode : std::uint8_t {
  Constant = 0,  // the constant value
  Replicate,     // c clamped to 0 .. n - 1
  Reflect101,    // mirrored about the edge pixel: -1 -> 1, n -> n - 2
  Reflect,       // mirrored about the edge: -1 -> 0, n -> n - 1
  Wrap,          // periodic: -1 -> n - 1, n -> 0
};

// The mode's name as Python callers write it: "constant", "replicate",
// "reflect101", "reflect", "wrap".
constexpr std::string_view padding_mode_name(PaddingMode mode) {
  switch (mode) {
    case PaddingMode::Constant: return "constant";
    case PaddingMode::Replicate: return "replicate";
    case PaddingMode::Reflect101: return "reflect101";
    case PaddingMode::Reflect: return "reflect";
    case PaddingMode::Wrap: return "wrap";
  }
  return "?";
}

// Border widths in pixels.
struct BorderSizes {
  std::size_t top = 0;
  std::size_t bottom = 0;
  std::size_t left = 0;
  std::size_t right = 0;
};

// Source coordinate for coordinate c on an axis of n >= 1 pixels under a
// mapping mode (not Constant). The reflections repeat, so any c maps into
// 0 .. n - 1.
std::size_t map_coordinate(PaddingMode mode, std::ptrdiff_t c, std::size_t n);

// Writes the padded image: dst(r, c) = src(map(r - top), map(c - left)) in the
// mapping modes, `value` outside the source in Constant mode.
//
// Fails, before writing anything, with
// - InvalidImageSize(dst width, dst height, src width + left + right,
//   src height + top + bottom) when the destination has another size or a sum
//   overflows (the overflowing sum is reported as the largest size value);
// - InvalidImageSize(src width, src height, 1, 1) when a mapping mode is given
//   an empty source, which has no pixel to map to.
template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
[[nodiscard]] std::expected<void, image::ImageError> spatial_padding(const image::Image<std::uint8_t, C>& src,
                                                                     image::Image<std::uint8_t, C>& dst,
                                                                     BorderSizes borders, PaddingMode mode,
                                                                     std::array<std::uint8_t, C> value);

}  // namespace mivra::imgproc::padding
