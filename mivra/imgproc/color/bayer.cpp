/*
 * Turns a one-channel Bayer mosaic into RGB by averaging the nearest samples of each missing
 * colour. The pattern becomes a table of four site codes, which the per-pixel and interior-row
 * kernels look up by the parity of row and column. rgb_from_bayer runs groups of rows in parallel,
 * fills the edge columns within each row, and copies the edge rows last, once their neighbours are
 * complete.
 */
#include "mivra/imgproc/color/bayer.hpp"

#include <algorithm>
#include <cstring>

#include "mivra/core/parallel.hpp"

namespace mivra::imgproc::color::bayer {

// Indexed by 2 * (y % 2) + (x % 2). Code 0 is a red site, 1 a green with red left and right, 2 a
// green with red above and below, 3 a blue. For Grbg, pixel (0, 0) has code 1 and the red beside
// it code 0.
SiteTable site_table(BayerPattern pattern) {
  switch (pattern) {
    case BayerPattern::Rggb: return {0, 1, 2, 3};
    case BayerPattern::Bggr: return {3, 2, 1, 0};
    case BayerPattern::Grbg: return {1, 0, 3, 2};
    case BayerPattern::Gbrg: return {2, 3, 0, 1};
  }
  return {0, 1, 2, 3};
}

std::optional<BayerPattern> pattern_from_name(std::string_view name) {
  if (name == "rggb") return BayerPattern::Rggb;
  if (name == "bggr") return BayerPattern::Bggr;
  if (name == "grbg") return BayerPattern::Grbg;
  if (name == "gbrg") return BayerPattern::Gbrg;
  return std::nullopt;
}

namespace kernels {

void demosaic_px(const std::uint8_t* src, std::uint8_t* dst, std::size_t y, std::size_t x, std::size_t height,
                 std::size_t width, const SiteTable& sites) {
  // Neighbours past an edge clamp to the edge pixel, so images one or two pixels wide or high stay
  // in bounds.
  const std::size_t ya = y > 0 ? y - 1 : 0, yb = y + 1 < height ? y + 1 : height - 1;
  const std::size_t xl = x > 0 ? x - 1 : 0, xr = x + 1 < width ? x + 1 : width - 1;
  auto s = [&](std::size_t yy, std::size_t xx) -> int { return src[yy * width + xx]; };
  const int c = s(y, x);
  const int up = s(ya, x), down = s(yb, x), left = s(y, xl), right = s(y, xr);
  // Halves round up: 10 and 13 average to 12. The sums are taken in int, where four bytes cannot
  // overflow.
  auto avg2 = [](int a, int b) { return (a + b + 1) >> 1; };
  auto avg4 = [](int a, int b, int c2, int d) { return (a + b + c2 + d + 2) >> 2; };
  int r = 0, g = 0, b = 0;
  switch (sites[2 * (y % 2) + (x % 2)]) {
    case 0:
      r = c;
      g = avg4(up, down, left, right);
      b = avg4(s(ya, xl), s(ya, xr), s(yb, xl), s(yb, xr));
      break;
    case 1:
      r = avg2(left, right);
      g = c;
      b = avg2(up, down);
      break;
    case 2:
      r = avg2(up, down);
      g = c;
      b = avg2(left, right);
      break;
    default:
      r = avg4(s(ya, xl), s(ya, xr), s(yb, xl), s(yb, xr));
      g = avg4(up, down, left, right);
      b = c;
      break;
  }
  std::uint8_t* o = dst + 3 * (y * width + x);
  o[0] = static_cast<std::uint8_t>(r);
  o[1] = static_cast<std::uint8_t>(g);
  o[2] = static_cast<std::uint8_t>(b);
}

}  // namespace kernels

std::expected<void, image::ImageError> rgb_from_bayer(const image::Image<std::uint8_t, 1>& src, BayerPattern pattern,
                                                      image::Image<std::uint8_t, 3>& dst) {
  if (auto sizes = image::check_same_size(src, dst); !sizes) return sizes;
  const std::size_t w = src.width(), h = src.height();
  // An empty image is a success, and returning here also keeps w out of the division by zero
  // below.
  if (w == 0 || h == 0) return {};
  const SiteTable sites = site_table(pattern);
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  const std::size_t row_bytes = 3 * w;

  // Rows 0 and h-1 of a tall image repeat their inner neighbours, and so do
  // columns 0 and w-1 of a wide one: only the rest is computed. Each row reads
  // only the source, so row groups may run in any order on the pool.
  const bool tall = h >= 3, wide = w >= 3;
  const std::size_t y0 = tall ? 1 : 0, y1 = tall ? h - 1 : h;
  auto do_row = [&](std::size_t y) {
    std::uint8_t* out = d + y * row_bytes;
    // With one or two columns there is no inner column to copy from, so each pixel is computed
    // with clamped neighbours.
    if (!wide) {
      for (std::size_t x = 0; x < w; ++x) kernels::demosaic_px(s, d, y, x, h, w, sites);
      return;
    }
    if (tall) {
      kernels::demosaic_interior_row(s, d, y, h, w, sites);
    } else {
      for (std::size_t x = 1; x + 1 < w; ++x) kernels::demosaic_px(s, d, y, x, h, w, sites);
    }
    // Must follow the loop above, which writes the source columns 1 and w-2; at w = 3 both are
    // column 1.
    std::memcpy(out, out + 3, 3);
    std::memcpy(out + row_bytes - 3, out + row_bytes - 6, 3);
  };
  constexpr std::size_t kPixelsPerItem = std::size_t{1} << 15;
  // A width of 517 gives 63 rows per group; rows wider than 32768 pixels would give 0, hence the
  // minimum of 1.
  const std::size_t rows_per_item = std::max<std::size_t>(1, kPixelsPerItem / w);
  core::for_row_groups_pinned(y1 - y0, rows_per_item, [&](std::size_t, std::size_t r0, std::size_t r1) {
    for (std::size_t y = y0 + r0; y < y0 + r1; ++y) do_row(y);
  });
  // Rows 1 and h-2 already have their edge columns here, so the corners are filled by the same
  // copies.
  if (tall) {
    std::memcpy(d, d + row_bytes, row_bytes);
    std::memcpy(d + (h - 1) * row_bytes, d + (h - 2) * row_bytes, row_bytes);
  }
  return {};
}

}  // namespace mivra::imgproc::color::bayer
