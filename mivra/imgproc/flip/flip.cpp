/*
 * Flips and quarter-turns images by copying whole rows or whole pixels to their mirrored places.
 * The functions on typed images check the sizes first, then share groups of rows among threads;
 * each group writes only its own destination rows, so the groups need no locking. The byte
 * versions run on the calling thread and rely on the caller for matching sizes. Both horizontal
 * paths use the same row kernel for three-byte pixels.
 */
#include "mivra/imgproc/flip/flip.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/parallel.hpp"
#include "mivra/imgproc/simd/copy_row.hpp"

namespace mivra::imgproc::flip {

// The pixel order is reversed but the three bytes of a pixel keep theirs: with n = 3, source bytes
// 0..2 land at 6..8.
void hflip_rgb_u8_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = src + 3 * i;
    std::uint8_t* d = dst + 3 * (n - 1 - i);
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
}

std::expected<void, image::ImageError> vertical_flip(const image::Image<std::uint8_t, 3>& src,
                                                     image::Image<std::uint8_t, 3>& dst) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const std::size_t h = src.height(), row_bytes = src.row_stride();
  if (row_bytes == 0) return {};
  // The stride must be signed because the source is walked upwards with its negative.
  const auto stride = static_cast<std::ptrdiff_t>(row_bytes);
  // Groups of 16 rows; on one thread all the rows go in one run, so that the
  // prefetch of the next row also crosses the groups' edges.
  core::parallel_for_items((h + kRowsPerItem - 1) / kRowsPerItem, [&](std::size_t b, std::size_t e) {
    // The last group may be short, hence the min: 40 rows in groups of 16 make 3 items, and the
    // last covers rows 32..39, read from source rows 7 down to 0.
    const std::size_t r0 = b * kRowsPerItem, r1 = std::min(e * kRowsPerItem, h);
    simd::copy_rows(src.row(h - 1 - r0), -stride, dst.row_mut(r0), stride, row_bytes, r1 - r0);
  });
  return {};
}

std::expected<void, image::ImageError> horizontal_flip(const image::Image<std::uint8_t, 3>& src,
                                                       image::Image<std::uint8_t, 3>& dst) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const std::size_t w = src.width();
  if (w == 0) return {};
  core::for_row_groups(src.height(), kRowsPerItem, [&](std::size_t, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) hflip_rgb_u8(src.row(r), dst.row_mut(r), w);
  });
  return {};
}

void flip_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t height, std::size_t width,
                std::size_t pixel_bytes, bool vertical) {
  // No bytes (a zero height, width or pixel size): nothing to move, however
  // many empty rows or pixels the sizes describe.
  if (dst.empty()) return;
  const std::size_t row = width * pixel_bytes;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* in = src.data() + r * row;
    if (vertical) {
      std::memcpy(dst.data() + (height - 1 - r) * row, in, row);
      continue;
    }
    std::uint8_t* out = dst.data() + r * row;
    if (pixel_bytes == 3) {
      hflip_rgb_u8(in, out, width);
      continue;
    }
    // Each pixel is copied as a unit, so its bytes stay in order for any pixel size.
    for (std::size_t j = 0; j < width; ++j) std::memcpy(out + (width - 1 - j) * pixel_bytes, in + j * pixel_bytes, pixel_bytes);
  }
}

void rot90_bytes(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t height, std::size_t width,
                 std::size_t pixel_bytes, int k) {
  const std::size_t n = pixel_bytes;
  // Testing the buffer rather than one size also catches a zero pixel size, which would otherwise
  // loop over every position to copy nothing.
  if (dst.empty()) return;
  if (k == 0) {
    std::memcpy(dst.data(), src.data(), height * width * n);
    return;
  }
  for (std::size_t i = 0; i < height; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      const std::uint8_t* px = src.data() + (i * width + j) * n;
      std::size_t to;
      if (k == 1) {
        // Result rows are `height` pixels long, hence that multiplier. In a 2 x 3 image the top
        // right pixel (0, 2) goes to (3 - 1 - 2) * 2 + 0 = 0, the top left.
        to = (width - 1 - j) * height + i;  // result is width x height
      } else if (k == 2) {
        to = height * width - 1 - (i * width + j);
      } else {
        // Reached by any k other than 0, 1 or 2. In a 2 x 3 image pixel (0, 0) goes to 0 * 2 + (2
        // - 1 - 0) = 1, the top right of the 3 x 2 result.
        to = j * height + (height - 1 - i);
      }
      std::memcpy(dst.data() + to * n, px, n);
    }
  }
}

}  // namespace mivra::imgproc::flip
