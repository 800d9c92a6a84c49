/*
 * Copies a rectangular window out of a larger image, row by row. crop_image takes the window's
 * size from dst, checks it against the source and splits large copies into parallel items of whole
 * rows. crop_bytes does the same serially on raw spans with any pixel size, but checks no bounds,
 * so its caller must ensure that the window fits.
 */
#include "mivra/imgproc/crop/crop.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/parallel.hpp"
#include "mivra/imgproc/simd/copy_row.hpp"

namespace mivra::imgproc::crop {
namespace {

// From 256 KiB on, waking the pool costs less than it saves: a 320x180 crop
// (169 KiB) took 6 us serially and 5 us in parallel, a 640x360 one 22 us
// and 12 us; at 240x135 (95 KiB) serial was as fast.
constexpr std::size_t kParallelBytes = std::size_t{1} << 18;

}  // namespace

// The right and bottom edges are exclusive, so x + width == source.width still fits. The additions
// are checked because a wrapped sum could look like a small, valid edge; an edge that overflows is
// reported as the largest size_t.
std::expected<void, image::ImageError> check_crop_bounds(image::ImageSize source, std::size_t x, std::size_t y,
                                                         image::ImageSize window) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const auto right = core::checked_add(x, window.width);
  const auto bottom = core::checked_add(y, window.height);
  if (!right || !bottom || *right > source.width || *bottom > source.height) {
    return std::unexpected(image::ImageError::pixel_out_of_bounds(right.value_or(kMax), bottom.value_or(kMax),
                                                                  source.width, source.height));
  }
  return {};
}

std::expected<void, image::ImageError> crop_image(const image::Image<std::uint8_t, 3>& src,
                                                  image::Image<std::uint8_t, 3>& dst, std::size_t x, std::size_t y) {
  if (auto ok = check_crop_bounds(src.size(), x, y, dst.size()); !ok) return ok;
  const std::size_t w = dst.width(), h = dst.height();
  // Comes after the bounds check, so an empty window placed outside the source still fails.
  if (w == 0 || h == 0) return {};
  const std::size_t row_bytes = w * 3;
  auto copy_rows = [&](std::size_t r0, std::size_t r1) {
    simd::copy_rows(src.row(y + r0) + 3 * x, static_cast<std::ptrdiff_t>(src.row_stride()), dst.row_mut(r0),
                    static_cast<std::ptrdiff_t>(row_bytes), row_bytes, r1 - r0);
  };
  if (row_bytes * h >= kParallelBytes) {
    // The item count is rounded up, so the last item may be short and its end is clamped to h.
    // Items cover disjoint rows of dst.
    core::parallel_for_items((h + kRowsPerItem - 1) / kRowsPerItem, [&](std::size_t b, std::size_t e) {
      copy_rows(b * kRowsPerItem, std::min(e * kRowsPerItem, h));
    });
  } else {
    copy_rows(0, h);
  }
  return {};
}

void crop_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t src_width, std::size_t x,
                std::size_t y, std::size_t width, std::size_t height, std::size_t pixel_bytes) {
  const std::size_t row = width * pixel_bytes;
  // Empty spans may have a null data(), which memcpy does not accept even for zero bytes.
  if (row == 0) return;
  for (std::size_t r = 0; r < height; ++r) {
    // Source rows are taken as packed: with src_width 10, x = 2, y = 1 and 3-byte pixels, the
    // first row starts at byte (10 + 2) * 3 = 36.
    std::memcpy(dst.data() + r * row, src.data() + ((y + r) * src_width + x) * pixel_bytes, row);
  }
}

}  // namespace mivra::imgproc::crop
