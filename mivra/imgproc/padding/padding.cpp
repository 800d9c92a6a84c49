// Border padding: size checks, then two row-parallel passes (pad_rows).
#include "mivra/imgproc/padding/padding.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/padding/reflect101.hpp"
#include "mivra/imgproc/parallel.hpp"

namespace mivra::imgproc::padding {

using image::Image;
using image::ImageError;

namespace {

std::optional<std::size_t> sum3(std::size_t a, std::size_t b, std::size_t c) {
  const auto ab = core::checked_add(a, b);
  return ab ? core::checked_add(*ab, c) : std::nullopt;
}

template <std::size_t C>
void fill_pixels(std::uint8_t* p, std::size_t count, const std::array<std::uint8_t, C>& value) {
  if constexpr (C == 1) {
    std::memset(p, value[0], count);
  } else {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(p + i * C, value.data(), C);
  }
}

// out[k] = row[from[k]] for k < count, pixels of C bytes.
template <std::size_t C>
void copy_pixels(std::uint8_t* __restrict out, const std::uint8_t* row, const std::size_t* from, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) std::memcpy(out + k * C, row + from[k] * C, C);
}

// Two row-parallel passes of 16 rows per item. The first places every source
// row and fills the side columns of its destination row (from that row in the
// mapping modes); the second fills the top and bottom border rows, in the
// mapping modes as copies of finished interior rows. Each pixel ends up as
// dst(r, c) = src(map(r - top), map(c - left)), and no item reads a pixel that
// another item of the same pass writes.
template <std::size_t C>
void pad_rows(const std::uint8_t* s, std::uint8_t* d, std::size_t sw, std::size_t sh, std::size_t dw, BorderSizes b,
              PaddingMode mode, const std::array<std::uint8_t, C>& value) {
  const std::size_t row = dw * C, src_row = sw * C;
  const auto left = static_cast<std::ptrdiff_t>(b.left);
  const bool constant = mode == PaddingMode::Constant;
  // The source column each side column copies, mapped once for all rows.
  std::vector<std::size_t> side_from;
  if (!constant) {
    side_from.reserve(b.left + b.right);
    const auto map_column = [&](std::size_t j) {
      side_from.push_back(map_coordinate(mode, static_cast<std::ptrdiff_t>(j) - left, sw));
    };
    for (std::size_t j = 0; j < b.left; ++j) map_column(j);
    for (std::size_t j = dw - b.right; j < dw; ++j) map_column(j);
  }
  const std::size_t* left_from = side_from.data();
  const std::size_t* right_from = left_from + b.left;
  core::for_row_groups(sh, kRowsPerItem, [&](std::size_t, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      std::uint8_t* p = d + (b.top + r) * row;
      const std::uint8_t* from_row = s + r * src_row;
      if (src_row != 0) std::memcpy(p + b.left * C, from_row, src_row);
      if (constant) {
        fill_pixels<C>(p, b.left, value);
        fill_pixels<C>(p + (dw - b.right) * C, b.right, value);
        continue;
      }
      // The side pixels come from the source row, not from the bytes the row
      // copy has just written.
      copy_pixels<C>(p, from_row, left_from, b.left);
      copy_pixels<C>(p + (dw - b.right) * C, from_row, right_from, b.right);
    }
  });
  const auto top = static_cast<std::ptrdiff_t>(b.top);
  core::for_row_groups(b.top + b.bottom, kRowsPerItem, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t r = i < b.top ? i : i + sh;  // border rows: the top ones, then the bottom ones
      std::uint8_t* p = d + r * row;
      if (constant) {
        fill_pixels<C>(p, dw, value);
      } else {
        const std::size_t from = b.top + map_coordinate(mode, static_cast<std::ptrdiff_t>(r) - top, sh);
        std::memcpy(p, d + from * row, row);
      }
    }
  });
}

}  // namespace

std::size_t map_coordinate(PaddingMode mode, std::ptrdiff_t c, std::size_t n) {
  const auto sn = static_cast<std::ptrdiff_t>(n);
  if (c >= 0 && c < sn) return static_cast<std::size_t>(c);
  // Borders narrower than the image need one reflection; wider ones fold by
  // the period, which gives what repeated mirroring gives.
  switch (mode) {
    case PaddingMode::Constant:
    case PaddingMode::Replicate:
      return c < 0 ? 0 : n - 1;
    case PaddingMode::Reflect101:
      return static_cast<std::size_t>(reflect101(c, sn));
    case PaddingMode::Reflect: {
      if (n == 1) return 0;
      const std::ptrdiff_t period = 2 * sn;
      if (c < 0 && c >= -sn) return static_cast<std::size_t>(-c - 1);
      if (c >= sn && c < period) return static_cast<std::size_t>(period - 1 - c);
      std::ptrdiff_t m = c % period;
      if (m < 0) m += period;
      return static_cast<std::size_t>(m < sn ? m : period - 1 - m);
    }
    case PaddingMode::Wrap: {
      std::ptrdiff_t m = c % sn;
      if (m < 0) m += sn;
      return static_cast<std::size_t>(m);
    }
  }
  return 0;
}

template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
std::expected<void, ImageError> spatial_padding(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                                BorderSizes borders, PaddingMode mode,
                                                std::array<std::uint8_t, C> value) {
  const std::size_t sw = src.width(), sh = src.height();
  const std::size_t dw = dst.width(), dh = dst.height();
  const auto want_w = sum3(sw, borders.left, borders.right);
  const auto want_h = sum3(sh, borders.top, borders.bottom);
  if (!want_w || !want_h || *want_w != dw || *want_h != dh) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    return std::unexpected(ImageError::invalid_image_size(dw, dh, want_w.value_or(kMax), want_h.value_or(kMax)));
  }
  if (mode != PaddingMode::Constant && (sw == 0 || sh == 0)) {
    return std::unexpected(ImageError::invalid_image_size(sw, sh, 1, 1));
  }
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  if (dw == 0 || dh == 0) return {};
  pad_rows<C>(s, d, sw, sh, dw, borders, mode, value);
  return {};
}

template std::expected<void, ImageError> spatial_padding<1>(const Image<std::uint8_t, 1>&, Image<std::uint8_t, 1>&,
                                                            BorderSizes, PaddingMode, std::array<std::uint8_t, 1>);
template std::expected<void, ImageError> spatial_padding<3>(const Image<std::uint8_t, 3>&, Image<std::uint8_t, 3>&,
                                                            BorderSizes, PaddingMode, std::array<std::uint8_t, 3>);
template std::expected<void, ImageError> spatial_padding<4>(const Image<std::uint8_t, 4>&, Image<std::uint8_t, 4>&,
                                                            BorderSizes, PaddingMode, std::array<std::uint8_t, 4>);

}  // namespace mivra::imgproc::padding
