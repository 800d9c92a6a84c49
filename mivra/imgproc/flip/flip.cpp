#include "mivra/imgproc/flip/flip.hpp"

#include <cstring>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/parallel.hpp"

namespace mivra::imgproc::flip {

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
  core::for_row_groups(h, kRowsPerItem, [&](std::size_t, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) std::memcpy(dst.row_mut(r), src.row(h - 1 - r), row_bytes);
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

}  // namespace mivra::imgproc::flip
