// The hysteresis tiles of Canny: 256 columns x 64 rows, tile t = ty * tiles_x
// + tx. A cell inside a tile is named by its local index (row - first row) *
// 256 + (column - first column), so a flood needs no division to tell whether
// a neighbour lies in its tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mivra::imgproc::canny::detail {

inline constexpr std::size_t kTileW = 256;
inline constexpr std::size_t kTileH = 64;

using Local = std::uint16_t;
// The seeds of every tile as local indices, in raster order.
using Buckets = std::vector<std::vector<Local>>;

inline std::size_t tiles_across(std::size_t width) { return (width + kTileW - 1) / kTileW; }
inline std::size_t tiles_down(std::size_t height) { return (height + kTileH - 1) / kTileH; }

// hysteresis_parallel with the seeds already in their tiles' buckets (which it
// empties).
void hysteresis_tiles(std::span<std::uint8_t> map, Buckets& buckets, std::size_t width, std::size_t height);

}  // namespace mivra::imgproc::canny::detail
