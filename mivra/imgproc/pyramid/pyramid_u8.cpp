// 8-bit Gaussian pyramid: size checks, the row-parallel split and the image
// drivers over the row kernels of pyramid_rows.hpp.
//
// pyrdown sums each output's five source rows first and then the five columns
// of that row of sums. The sum is exact in 16 bits whichever axis comes first
// and is rounded once, so the order does not change a single byte; doing the
// rows first makes the vertical step a plain element-wise pass over
// interleaved data and needs only one scratch row per task.
//
// pyrup doubles source rows into a three-row ring of horizontally doubled rows
// (rounded to 8 bits, as the definition requires) and blends them vertically
// (pyrup_split). Each task owns a contiguous run of output rows, so no task
// reads what another writes, and the bytes do not depend on how the pool
// splits the work.
#include <algorithm>
#include <memory>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/pyramid/pyramid.hpp"
#include "mivra/imgproc/pyramid/pyramid_rows.hpp"

namespace mivra::imgproc::pyramid {

using image::Image;
using image::ImageError;
using image::ImageSize;

ImageSize pyrdown_size(ImageSize src) { return {src.width - src.width / 2, src.height - src.height / 2}; }

ImageSize pyrup_size(ImageSize src) {
  return {core::saturating_mul(src.width, 2), core::saturating_mul(src.height, 2)};
}

namespace detail {

template <std::size_t C>
std::expected<void, ImageError> pyrdown_u8_with(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                                const RowKernelsU8& kernels) {
  if (auto ok = check_size(dst, pyrdown_size(src.size())); !ok) return ok;
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  const std::size_t w = src.width(), h = src.height();
  const std::size_t dw = dst.width(), dh = dst.height();
  if (dw == 0 || dh == 0) return {};
  const std::size_t stride = w * C;
  core::parallel_for_items(dh, [&](std::size_t y0, std::size_t y1) {
    // One row of vertical sums with two folded pixels on each side and slack
    // for the vector path (zeroed, so that nothing uninitialised is read).
    auto sums = std::make_unique<std::uint16_t[]>((w + 4 + kRowSlackPixels) * C);
    std::uint16_t* v = sums.get();
    std::uint16_t* interior = v + 2 * C;
    const auto sw = static_cast<std::ptrdiff_t>(w);
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* rows[5];
      for (std::size_t i = 0; i < 5; ++i) {
        const auto r = static_cast<std::ptrdiff_t>(2 * y + i) - 2;
        rows[i] = s + static_cast<std::size_t>(reflect101(r, static_cast<std::ptrdiff_t>(h))) * stride;
      }
      kernels.vsum(rows, interior, stride);
      for (std::ptrdiff_t p : {std::ptrdiff_t{-2}, std::ptrdiff_t{-1}, sw, sw + 1}) {
        std::copy_n(interior + reflect101(p, sw) * static_cast<std::ptrdiff_t>(C), C,
                    interior + p * static_cast<std::ptrdiff_t>(C));
      }
      kernels.hdown(v, d + y * dw * C, dw, C);
    }
  });
  return {};
}

template <std::size_t C>
std::expected<void, ImageError> pyrup_u8_with(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                              const RowKernelsU8& kernels) {
  if (auto ok = check_size(dst, pyrup_size(src.size())); !ok) return ok;
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  const std::size_t w = src.width();
  pyrup_split(
      s, d, w, src.height(), C, [&](const std::uint8_t* row, std::uint8_t* out) { kernels.hup(row, out, w, C); },
      [&](const std::uint8_t* prev, const std::uint8_t* cur, const std::uint8_t* next, std::uint8_t* even,
          std::uint8_t* odd, std::size_t n, std::size_t) { kernels.vup(prev, cur, next, even, odd, n); });
  return {};
}

#define MIVRA_PYRAMID_U8(C)                                                                                         \
  template std::expected<void, ImageError> pyrdown_u8_with<C>(const Image<std::uint8_t, C>&, Image<std::uint8_t, C>&, \
                                                              const RowKernelsU8&);                                 \
  template std::expected<void, ImageError> pyrup_u8_with<C>(const Image<std::uint8_t, C>&, Image<std::uint8_t, C>&,   \
                                                            const RowKernelsU8&);
MIVRA_PYRAMID_U8(1)
MIVRA_PYRAMID_U8(3)
MIVRA_PYRAMID_U8(4)
#undef MIVRA_PYRAMID_U8

}  // namespace detail

template <std::size_t C>
  requires PyramidU8Channels<C>
std::expected<void, ImageError> pyrdown_u8(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst) {
  return detail::pyrdown_u8_with(src, dst, detail::kVectorKernels);
}

template <std::size_t C>
  requires PyramidU8Channels<C>
std::expected<void, ImageError> pyrup_u8(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst) {
  return detail::pyrup_u8_with(src, dst, detail::kVectorKernels);
}

template std::expected<void, ImageError> pyrdown_u8<1>(const Image<std::uint8_t, 1>&, Image<std::uint8_t, 1>&);
template std::expected<void, ImageError> pyrdown_u8<3>(const Image<std::uint8_t, 3>&, Image<std::uint8_t, 3>&);
template std::expected<void, ImageError> pyrdown_u8<4>(const Image<std::uint8_t, 4>&, Image<std::uint8_t, 4>&);
template std::expected<void, ImageError> pyrup_u8<1>(const Image<std::uint8_t, 1>&, Image<std::uint8_t, 1>&);
template std::expected<void, ImageError> pyrup_u8<3>(const Image<std::uint8_t, 3>&, Image<std::uint8_t, 3>&);
template std::expected<void, ImageError> pyrup_u8<4>(const Image<std::uint8_t, 4>&, Image<std::uint8_t, 4>&);

}  // namespace mivra::imgproc::pyramid
