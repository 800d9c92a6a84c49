// Colormaps: a single-channel 8-bit image becomes an RGB image through one of
// 21 lookup tables (the published OpenCV maps of the same names). Each table
// is 768 bytes in three planes: the red values for inputs 0..255, then the
// green values, then the blue values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::color::colormap {

enum class Colormap : std::uint8_t {
  Autumn = 0,
  Bone,
  Jet,
  Winter,
  Rainbow,
  Ocean,
  Summer,
  Spring,
  Cool,
  Hsv,
  Pink,
  Hot,
  Parula,
  Magma,
  Inferno,
  Plasma,
  Viridis,
  Cividis,
  Twilight,
  Turbo,
  Deepgreen,
};

#include "mivra/imgproc/color/colormap_tables.inc"

using Lut = std::array<std::uint8_t, 768>;

// The table of a map; a value above Turbo selects DEEPGREEN_LUT.
const Lut& lut(Colormap map);

// One entry of the name table, in enumeration order.
struct ColormapName {
  std::string_view name;
  Colormap map;
  const Lut* table;
};
extern const std::array<ColormapName, 21> kColormapNames;

// The map whose name has the same length as `text` and matches it with ASCII
// letters folded to lower case (every other byte must be equal); the first
// match in table order, or nullopt.
std::optional<Colormap> parse_colormap(std::string_view text);

// dst pixel i = (R, G, B) of the table at src sample i. Fails with
// InvalidImageSize(src w, src h, dst w, dst h) when the sizes differ.
[[nodiscard]] std::expected<void, image::ImageError> apply_colormap(const image::Image<std::uint8_t, 1>& src,
                                                                    image::Image<std::uint8_t, 3>& dst,
                                                                    Colormap map);

namespace kernels {

// Samples [0, n) through the planar table into 3*n interleaved bytes: the
// per-sample definition and the fast path used by apply_colormap.
void apply_lut_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Lut& table);
void apply_lut(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Lut& table);

}  // namespace kernels
}  // namespace mivra::imgproc::color::colormap
