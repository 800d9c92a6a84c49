// Tile adaptive threshold: turns an 8-bit grey image into black, white and
// skip pixels from the minimum and maximum of 3x3 neighbourhoods of tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "mivra/apriltag/errors.hpp"
#include "mivra/image/image.hpp"

namespace mivra::apriltag {

// Values of a thresholded pixel (stored as one byte).
enum class Pixel : std::uint8_t { Black = 0, Skip = 127, White = 255 };

using GrayImage = image::Image<std::uint8_t, 1>;

class TileMinMax {
 public:
  TileMinMax() = default;
  TileMinMax(std::size_t width, std::size_t height, std::size_t tile_size);

  // Minimum and maximum of every whole tile of `src`.
  void compute(const GrayImage& src);
  // (lowest minimum, highest maximum) over the existing tiles of the 3x3
  // neighbourhood of tile (tx, ty).
  std::pair<std::uint8_t, std::uint8_t> neighbor_blur(std::size_t tx, std::size_t ty, std::size_t tiles_x,
                                                      std::size_t tiles_y) const;

  std::size_t tile_size() const { return tile_size_; }
  const std::vector<std::uint8_t>& tile_min() const { return tile_min_; }
  const std::vector<std::uint8_t>& tile_max() const { return tile_max_; }

 private:
  std::vector<std::uint8_t> tile_min_;
  std::vector<std::uint8_t> tile_max_;
  std::size_t tile_size_ = 4;
};

// Thresholds `src` into `dst` (same size): per block, Skip when the
// neighbourhood contrast is below `min_white_black_difference`, else White
// above lo + floor(split * (hi - lo)) and Black otherwise.
[[nodiscard]] std::expected<void, AprilTagError> adaptive_threshold_with_split(
    const GrayImage& src, GrayImage& dst, TileMinMax& store, std::uint8_t min_white_black_difference, float split);

// Row kernels of the stage. threshold_row: dst[i] = Skip where skip[i] is
// non-zero, else White when src[i] > thr[i], else Black. tile_min_max4_row:
// minimum and maximum of `tiles` adjacent 4x4 tiles whose top row starts at
// row0 (rows `stride` bytes apart). The *_scalar forms define the results;
// the others take the vector path.
void threshold_row_scalar(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* thr,
                          const std::uint8_t* skip, std::size_t n);
void threshold_row(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* thr, const std::uint8_t* skip,
                   std::size_t n);
void tile_min_max4_row_scalar(const std::uint8_t* row0, std::size_t stride, std::uint8_t* mn, std::uint8_t* mx,
                              std::size_t tiles);
void tile_min_max4_row(const std::uint8_t* row0, std::size_t stride, std::uint8_t* mn, std::uint8_t* mx,
                       std::size_t tiles);

}  // namespace mivra::apriltag
