// Nearest-neighbour resize of interleaved 8-bit images.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::resize {

// Destination pixel (x, y) copies source pixel (sx, sy) with
// sx = floor((x + 0.5) * src_w / dst_w) and sy likewise (double precision),
// clamped to the source. C = 3 or 4. All four sizes must be non-zero and the
// buffers hold exactly width * height * C bytes. 16 destination rows per task.
template <std::size_t C>
void resize_nearest_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                       std::size_t dst_w, std::size_t dst_h);

}  // namespace mivra::imgproc::resize
