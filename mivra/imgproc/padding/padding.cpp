// Border padding: size checks, then one row-parallel pass (pad_rows).
#include "mivra/imgproc/padding/padding.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/padding/padding_rows.hpp"
#include "mivra/imgproc/padding/reflect101.hpp"
#include "mivra/imgproc/parallel.hpp"

namespace mivra::imgproc::padding {

using image::Image;
using image::ImageError;

namespace {

// Adds in two checked steps and gives nullopt once either overflows, so a wrapped sum cannot match
// a destination size by accident.
std::optional<std::size_t> sum3(std::size_t a, std::size_t b, std::size_t c) {
  const auto ab = core::checked_add(a, b);
  return ab ? core::checked_add(*ab, c) : std::nullopt;
}

// The source byte of each side byte of the destination columns c0 .. c1 - 1.
template <std::size_t C>
std::vector<std::size_t> side_bytes(PaddingMode mode, std::size_t c0, std::size_t c1, std::size_t left,
                                    std::size_t sw) {
  // Holds byte offsets, not columns. With C = 3, sw = 5, left = 2 and Reflect101, columns 0 and 1
  // map to source columns 2 and 1, giving 6, 7, 8, 3, 4, 5.
  std::vector<std::size_t> from;
  from.reserve((c1 - c0) * C);
  for (std::size_t j = c0; j < c1; ++j) {
    // Both operands become signed before the subtraction, since columns of the left border lie at
    // negative source coordinates.
    const std::size_t col = map_coordinate(mode, static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(left), sw);
    for (std::size_t k = 0; k < C; ++k) from.push_back(col * C + k);
  }
  return from;
}

// One row-parallel pass of 16 rows per item, each destination row written
// whole and in order: its left side, its middle and its right side. In the
// mapping modes all three come from source row map(r - top), the sides through
// plans made once per call; in Constant mode they come from a row of the value.
// Each pixel ends up as dst(r, c) = src(map(r - top), map(c - left)).
template <std::size_t C>
void pad_rows(const std::uint8_t* s, std::uint8_t* d, std::size_t sw, std::size_t sh, std::size_t dw, std::size_t dh,
              BorderSizes b, PaddingMode mode, const std::array<std::uint8_t, C>& value,
              const detail::RowKernels& kernels) {
  const std::size_t row = dw * C, src_row = sw * C, left = b.left * C;
  const auto top = static_cast<std::ptrdiff_t>(b.top);
  if (mode == PaddingMode::Constant) {
    // One whole destination row of the value, so rows above and below the source take a single
    // copy.
    std::vector<std::uint8_t> fill(row);
    for (std::size_t i = 0; i < dw; ++i) std::memcpy(fill.data() + i * C, value.data(), C);
    core::for_row_groups(dh, kRowsPerItem, [&](std::size_t, std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        std::uint8_t* p = d + r * row;
        const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(r) - top;
        // The sign is tested first because a negative y cast to size_t would be huge. A source of
        // height 0 sends every row through this branch.
        if (y < 0 || static_cast<std::size_t>(y) >= sh) {
          kernels.copy(fill.data(), p, row);
          continue;
        }
        kernels.copy(fill.data(), p, left);
        kernels.copy(s + static_cast<std::size_t>(y) * src_row, p + left, src_row);
        // Reading from the start of fill is right for both sides, since each begins on a pixel
        // boundary; the length equals b.right * C.
        kernels.copy(fill.data(), p + left + src_row, row - left - src_row);
      }
    });
    return;
  }
  const detail::SidePlan left_plan = detail::make_side_plan(side_bytes<C>(mode, 0, b.left, b.left, sw), src_row);
  const detail::SidePlan right_plan =
      detail::make_side_plan(side_bytes<C>(mode, dw - b.right, dw, b.left, sw), src_row);
  // Each item writes only its own destination rows and merely reads the source and the plans, so
  // the items need no order among themselves.
  core::for_row_groups(dh, kRowsPerItem, [&](std::size_t, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      std::uint8_t* p = d + r * row;
      // With top = 2 and Reflect101, destination row 0 reads source row 2; several destination
      // rows may share one source row.
      const std::uint8_t* from = s + map_coordinate(mode, static_cast<std::ptrdiff_t>(r) - top, sh) * src_row;
      kernels.side(from, left_plan, p);
      kernels.copy(from, p + left, src_row);
      kernels.side(from, right_plan, p + left + src_row);
    }
  });
}

}  // namespace

// Coordinates inside the image return unchanged in every mode. n must be at least 1:
// spatial_padding_with rejects empty sources first, as Wrap would otherwise take a remainder by
// zero.
std::size_t map_coordinate(PaddingMode mode, std::ptrdiff_t c, std::size_t n) {
  const auto sn = static_cast<std::ptrdiff_t>(n);
  if (c >= 0 && c < sn) return static_cast<std::size_t>(c);
  // Borders narrower than the image need one reflection; wider ones fold by
  // the period, which gives what repeated mirroring gives.
  switch (mode) {
    // Constant shares the clamp only to complete the switch; pad_rows handles that mode without
    // mapping coordinates.
    case PaddingMode::Constant:
    case PaddingMode::Replicate:
      return c < 0 ? 0 : n - 1;
    case PaddingMode::Reflect101:
      return static_cast<std::size_t>(reflect101(c, sn));
    case PaddingMode::Reflect: {
      if (n == 1) return 0;
      // One period is the image followed by its mirror image. For n = 4 it is 8: c = -1 gives 0, c
      // = 4 gives 8 - 1 - 4 = 3, and c = -6 folds to m = 2.
      const std::ptrdiff_t period = 2 * sn;
      if (c < 0 && c >= -sn) return static_cast<std::size_t>(-c - 1);
      if (c >= sn && c < period) return static_cast<std::size_t>(period - 1 - c);
      std::ptrdiff_t m = c % period;
      if (m < 0) m += period;
      return static_cast<std::size_t>(m < sn ? m : period - 1 - m);
    }
    case PaddingMode::Wrap: {
      std::ptrdiff_t m = c % sn;
      // The remainder takes the sign of c: for n = 5, c = -7 gives -2, moved up to 3.
      if (m < 0) m += sn;
      return static_cast<std::size_t>(m);
    }
  }
  // Reached only when mode holds a value outside the enumerators.
  return 0;
}

namespace detail {

// Plans only whole blocks: 40 side bytes make two blocks, and the last 8 are described by from
// alone. In rows shorter than kWindowBytes the loop never runs, so every block keeps kNoWindow.
SidePlan make_side_plan(std::vector<std::size_t> from, std::size_t row_bytes) {
  SidePlan plan;
  const std::size_t blocks = from.size() / kBlockBytes;
  plan.window.assign(blocks, kNoWindow);
  plan.tables.assign(blocks * 2 * kBlockBytes, 0x80);
  for (std::size_t blk = 0; blk < blocks && row_bytes >= kWindowBytes; ++blk) {
    const std::size_t* f = from.data() + blk * kBlockBytes;
    const auto [lo, hi] = std::minmax_element(f, f + kBlockBytes);
    // No single window can hold this block, as when Wrap on a border wider than the image jumps
    // from the last column to the first within it.
    if (*hi - *lo >= kWindowBytes) continue;
    // The window starts at the lowest byte, moved back where it would run past the row.
    const std::size_t w = std::min(*lo, row_bytes - kWindowBytes);
    plan.window[blk] = w;
    std::uint8_t* t = plan.tables.data() + blk * 2 * kBlockBytes;
    for (std::size_t k = 0; k < kBlockBytes; ++k) {
      // Stays within 0 to 31, because w is at most the lowest byte and the highest lies inside the
      // window. With row_bytes = 100 and a lowest byte of 80, w is 68; source byte 90 has offset
      // 22, so entry 16 + k becomes 6 and entry k keeps 0x80.
      const std::size_t off = f[k] - w;
      t[off < kBlockBytes ? k : kBlockBytes + k] = static_cast<std::uint8_t>(off % kBlockBytes);
    }
  }
  // Moved last, since the loop above still reads from through f.
  plan.from = std::move(from);
  return plan;
}

template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
std::expected<void, ImageError> spatial_padding_with(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                                     BorderSizes borders, PaddingMode mode,
                                                     std::array<std::uint8_t, C> value, const RowKernels& kernels) {
  const std::size_t sw = src.width(), sh = src.height();
  const std::size_t dw = dst.width(), dh = dst.height();
  const auto want_w = sum3(sw, borders.left, borders.right);
  const auto want_h = sum3(sh, borders.top, borders.bottom);
  // The empty sums are ruled out first, so the dereferences that follow always have a value.
  if (!want_w || !want_h || *want_w != dw || *want_h != dh) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    return std::unexpected(ImageError::invalid_image_size(dw, dh, want_w.value_or(kMax), want_h.value_or(kMax)));
  }
  // Constant mode accepts an empty source, and the destination is then filled entirely with the
  // value.
  if (mode != PaddingMode::Constant && (sw == 0 || sh == 0)) {
    return std::unexpected(ImageError::invalid_image_size(sw, sh, 1, 1));
  }
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  if (dw == 0 || dh == 0) return {};
  pad_rows<C>(s, d, sw, sh, dw, dh, borders, mode, value, kernels);
  return {};
}

// The header only declares the template, so other translation units can link just the channel
// counts instantiated here; a further count needs a line here and a wider requires clause.
#define MIVRA_PADDING_WITH(C)                                                                                      \
  template std::expected<void, ImageError> spatial_padding_with<C>(const Image<std::uint8_t, C>&,                  \
                                                                   Image<std::uint8_t, C>&, BorderSizes,            \
                                                                   PaddingMode, std::array<std::uint8_t, C>,        \
                                                                   const RowKernels&);
MIVRA_PADDING_WITH(1)
MIVRA_PADDING_WITH(3)
MIVRA_PADDING_WITH(4)
#undef MIVRA_PADDING_WITH

}  // namespace detail

template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
std::expected<void, ImageError> spatial_padding(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                                BorderSizes borders, PaddingMode mode,
                                                std::array<std::uint8_t, C> value) {
  // All checks and the pass itself live in spatial_padding_with; this entry point only fixes the
  // vector kernels.
  return detail::spatial_padding_with<C>(src, dst, borders, mode, value, detail::kVectorKernels);
}

template std::expected<void, ImageError> spatial_padding<1>(const Image<std::uint8_t, 1>&, Image<std::uint8_t, 1>&,
                                                            BorderSizes, PaddingMode, std::array<std::uint8_t, 1>);
template std::expected<void, ImageError> spatial_padding<3>(const Image<std::uint8_t, 3>&, Image<std::uint8_t, 3>&,
                                                            BorderSizes, PaddingMode, std::array<std::uint8_t, 3>);
template std::expected<void, ImageError> spatial_padding<4>(const Image<std::uint8_t, 4>&, Image<std::uint8_t, 4>&,
                                                            BorderSizes, PaddingMode, std::array<std::uint8_t, 4>);

}  // namespace mivra::imgproc::padding
