// Nearest-neighbour resize of interleaved 8-bit images, by two rules: the
// pixel-centre rule of resize_nearest_u8 and the top-left rule of
// resize_nearest_top_left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mivra::imgproc::resize {

// Destination pixel (x, y) copies source pixel (sx, sy) with
// sx = floor((x + 0.5) * src_w / dst_w) and sy likewise (double precision),
// clamped to the source. C = 3 or 4. All four sizes must be non-zero and the
// buffers hold exactly width * height * C bytes. 16 destination rows per task.
template <std::size_t C>
void resize_nearest_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                       std::size_t dst_w, std::size_t dst_h);

// Nearest neighbour by the top-left rule, for pixels of any byte size: from
// src_h x src_w (both > 0) to dst_h x dst_w, destination column x copies source
// column min(x * src_w / dst_w, src_w - 1), the quotient exact in 128 bits,
// and rows likewise. Repeated source rows are copied from the previous output
// row. Runs on the calling thread.
void resize_nearest_top_left(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_h,
                             std::size_t src_w, std::size_t dst_h, std::size_t dst_w, std::size_t pixel_bytes);
// The same with the caller's column table of dst_w entries as scratch, for a
// caller that reports its allocation failure itself.
void resize_nearest_top_left(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_h,
                             std::size_t src_w, std::size_t dst_h, std::size_t dst_w, std::size_t pixel_bytes,
                             std::span<std::size_t> columns);

}  // namespace mivra::imgproc::resize
