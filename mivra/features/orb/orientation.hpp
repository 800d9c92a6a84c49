// Internals of the intensity-centroid orientation: the disc tables, the
// scalar sums and the vector path over a range of keypoints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mivra::features::orb::internal {

// Half-widths of the radius-15 disc by row offset |dy|.
inline constexpr int kUmax[16] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};

// Row masks (31 rows dy = -15 .. 15, byte i for column offset i - 16: 255
// inside the disc row, 0 outside) and the column offsets -16 .. 15.
struct DiscMasks {
  alignas(32) std::uint8_t rows[31][32];
  alignas(32) std::int16_t column_weights[32];
};
const DiscMasks& disc_masks();

// atan2(m01, m10) of the disc around `centre` (row stride `stride`).
float orientation_scalar(const std::uint8_t* centre, std::size_t stride);

// The vector path for `count` keypoints at (row, col).
void orientations_range(const std::uint8_t* base, std::size_t stride, const std::array<std::size_t, 2>* positions,
                        std::size_t count, float* angles);

}  // namespace mivra::features::orb::internal
