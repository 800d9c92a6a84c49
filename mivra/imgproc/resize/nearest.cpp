#include "mivra/imgproc/resize/nearest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/resize/tables.hpp"

namespace mivra::imgproc::resize {
template <std::size_t C>
void resize_nearest_u8(const std::uint8_t* src, std::size_t src_w, std::size_t src_h, std::uint8_t* dst,
                       std::size_t dst_w, std::size_t dst_h) {
  const double rx = static_cast<double>(src_w) / static_cast<double>(dst_w);
  const double ry = static_cast<double>(src_h) / static_cast<double>(dst_h);
  std::vector<std::size_t> col(dst_w);
  for (std::size_t x = 0; x < dst_w; ++x) col[x] = nearest_index(x, rx, src_w) * C;
  core::for_row_groups(dst_h, 16, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* s = src + nearest_index(y, ry, src_h) * src_w * C;
      std::uint8_t* d = dst + y * dst_w * C;
      for (std::size_t x = 0; x < dst_w; ++x) std::memcpy(d + x * C, s + col[x], C);
    }
  });
}

template void resize_nearest_u8<3>(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t,
                                   std::size_t);
template void resize_nearest_u8<4>(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t,
                                   std::size_t);

}  // namespace mivra::imgproc::resize
