/*
 * Fills runs of destination pixels one at a time: work out a source position, pick its four
 * neighbours, and let bilinear_pixel blend them. The affine rule pulls outside positions back to
 * the nearest edge, while the perspective rule writes zeros wherever perspective_cell rejects the
 * column. The explicit instantiations at the end provide 1, 3 and 4 channels.
 */
#include "mivra/imgproc/warp/kernels.hpp"

#include <algorithm>
#include <cstring>

namespace mivra::imgproc::warp {

template <std::size_t C>
void affine_span_clamped(const SourceView& src, std::uint8_t* out, std::size_t count, std::int64_t x0,
                         std::int64_t y0, std::int32_t dx, std::int32_t dy) {
  const std::int32_t w = src.width, h = src.height;
  // With no pixels, the clamp below would get an upper bound of -1, under its lower bound of 0.
  if (w <= 0 || h <= 0) {
    std::memset(out, 0, count * C);
    return;
  }
  // Positions in 128 bits: no step of a saturated start can overflow.
  auto axis = [](__int128 pos, std::int32_t len, std::size_t& i0, std::size_t& i1, std::uint32_t& f) {
    __int128 xi = pos >> 16;
    const std::int32_t c = static_cast<std::int32_t>(std::clamp<__int128>(xi, 0, len - 1));
    i0 = static_cast<std::size_t>(c);
    i1 = c + 1 < len ? i0 + 1 : i0;
    // Position 0x18000 (1.5) gives i0 = 1 and f = 1536 & 1023 = 512. Without the test, position -1
    // would take fraction 1023 and blend almost wholly towards pixel 1 instead of the edge pixel.
    f = pos < 0 ? 0u : static_cast<std::uint32_t>((pos >> 6) & 1023);
  };
  for (std::size_t k = 0; k < count; ++k) {
    const __int128 kk = static_cast<__int128>(k);
    std::size_t xa, xb, ya, yb;
    std::uint32_t fx, fy;
    axis(static_cast<__int128>(x0) + kk * dx, w, xa, xb, fx);
    axis(static_cast<__int128>(y0) + kk * dy, h, ya, yb, fy);
    bilinear_pixel<C>(src.data, src.stride, xa, xb, ya, yb, fx, fy, out + k * C);
  }
}

template <std::size_t C>
void perspective_span_checked(const SourceView& src, std::uint8_t* row, std::size_t first, std::size_t end,
                              const PerspectiveRow& r) {
  for (std::size_t x = first; x < end; ++x) {
    std::uint8_t* out = row + x * C;
    Cell cell;
    if (!perspective_cell(r, static_cast<float>(x), src.width, src.height, cell)) {
      std::memset(out, 0, C);
      continue;
    }
    const std::size_t xa = static_cast<std::size_t>(cell.x0), ya = static_cast<std::size_t>(cell.y0);
    // perspective_cell has already limited x0 and y0 to the source, so only the right and lower
    // neighbours need a limit; on the last column or row the cell repeats itself.
    const std::size_t xb = cell.x0 + 1 < src.width ? xa + 1 : xa;
    const std::size_t yb = cell.y0 + 1 < src.height ? ya + 1 : ya;
    bilinear_pixel<C>(src.data, src.stride, xa, xb, ya, yb, cell.fx, cell.fy, out);
  }
}

#define MIVRA_WARP_INSTANTIATE(C)                                                                               \
  template void affine_span_clamped<C>(const SourceView&, std::uint8_t*, std::size_t, std::int64_t, std::int64_t, \
                                       std::int32_t, std::int32_t);                                            \
  template void perspective_span_checked<C>(const SourceView&, std::uint8_t*, std::size_t, std::size_t,         \
                                            const PerspectiveRow&);
MIVRA_WARP_INSTANTIATE(1)
MIVRA_WARP_INSTANTIATE(3)
MIVRA_WARP_INSTANTIATE(4)
#undef MIVRA_WARP_INSTANTIATE

}  // namespace mivra::imgproc::warp
