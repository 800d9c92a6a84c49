// Canny: one banded pass computes Sobel, magnitude and non-maximum
// suppression (each band recomputes the derivative rows it needs above and
// below, so no image-sized derivative or magnitude plane is kept: the values
// are those of the full planes), then the tiled hysteresis, then the output.
#include "mivra/imgproc/canny/canny.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/canny/canny_rows.hpp"
#include "mivra/imgproc/canny/tiles.hpp"

namespace mivra::imgproc::canny {

using image::Image;
using image::ImageError;

namespace {

constexpr std::size_t kMinBandRows = 32;

struct Thresholds {
  std::int32_t low, high;
};

Thresholds integer_thresholds(double low, double high, bool l2) {
  if (low > high) std::swap(low, high);
  if (l2) {
    low = std::isnan(low) ? 32767.0 : std::min(low, 32767.0);
    high = std::isnan(high) ? 32767.0 : std::min(high, 32767.0);
    if (low > 0) low *= low;
    if (high > 0) high *= high;
  }
  return {core::saturate_cast<std::int32_t>(std::floor(low)), core::saturate_cast<std::int32_t>(std::floor(high))};
}

// Derivatives and magnitude of image row y into one slot of the band's ring:
// mag holds w + 2 values with zeros at both ends.
struct RowSlot {
  std::vector<std::int16_t> dx, dy;
  std::vector<std::int32_t> mag;
};

}  // namespace

void sobel3_i16(const Image<std::uint8_t, 1>& src, std::span<std::int16_t> dx, std::span<std::int16_t> dy) {
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return;
  core::for_row_groups(h, kMinBandRows, [&](std::size_t, std::size_t y0, std::size_t y1) {
    std::vector<std::int16_t> s(w), d(w);
    for (std::size_t y = y0; y < y1; ++y) {
      detail::kVectorKernels.sobel(src.row(y == 0 ? 0 : y - 1), src.row(y), src.row(std::min(y + 1, h - 1)), w, s.data(),
                        d.data(), dx.data() + y * w, dy.data() + y * w);
    }
  });
}

std::expected<void, ImageError> canny(const Image<std::uint8_t, 1>& src, Image<std::uint8_t, 1>& dst,
                                      double low_threshold, double high_threshold, bool l2_gradient) {
  return detail::canny_with(src, dst, low_threshold, high_threshold, l2_gradient, detail::kVectorKernels);
}

std::expected<void, ImageError> detail::canny_with(const Image<std::uint8_t, 1>& src, Image<std::uint8_t, 1>& dst,
                                                   double low_threshold, double high_threshold, bool l2_gradient,
                                                   const RowKernels& k) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return {};
  const Thresholds t = integer_thresholds(low_threshold, high_threshold, l2_gradient);
  const std::size_t mw = w + 2;
  // Every cell is written below: the ring rows here, the rest by the bands.
  const std::size_t map_len = mw * (h + 2);
  std::unique_ptr<std::uint8_t[]> map_buf(new std::uint8_t[map_len]);
  const std::span<std::uint8_t> map(map_buf.get(), map_len);
  std::memset(map.data(), kNotEdge, mw);
  std::memset(map.data() + (h + 1) * mw, kNotEdge, mw);

  // Bands of whole tile rows, so that each band files its seeds straight into
  // the buckets of its own tiles (in raster order, as a global seed list
  // split by tile would hold them).
  const std::size_t threads = core::max_threads();
  const std::size_t per_band = std::max(kMinBandRows, (h + 2 * threads - 1) / (2 * threads));
  const std::size_t band = (per_band + detail::kTileH - 1) / detail::kTileH * detail::kTileH;
  const std::size_t tiles_x = detail::tiles_across(w);
  detail::Buckets buckets(tiles_x * detail::tiles_down(h));

  core::for_row_groups(h, band, [&](std::size_t, std::size_t y0, std::size_t y1) {
    RowSlot ring[3];
    for (RowSlot& slot : ring) {
      slot.dx.resize(w);
      slot.dy.resize(w);
      slot.mag.assign(mw, 0);
    }
    std::vector<std::int16_t> s(w), d(w);
    std::vector<std::size_t> row_seeds;
    const auto compute = [&](std::ptrdiff_t y, RowSlot& slot) {
      if (y < 0 || y >= static_cast<std::ptrdiff_t>(h)) {
        std::fill(slot.mag.begin(), slot.mag.end(), 0);
        return;
      }
      const auto yy = static_cast<std::size_t>(y);
      k.sobel(src.row(yy == 0 ? 0 : yy - 1), src.row(yy), src.row(std::min(yy + 1, h - 1)), w, s.data(), d.data(),
              slot.dx.data(), slot.dy.data());
      k.magnitude(slot.dx.data(), slot.dy.data(), w, l2_gradient, slot.mag.data() + 1);
    };
    // Slot of row y: (y + 1) mod 3.
    const auto slot_of = [&](std::ptrdiff_t y) -> RowSlot& { return ring[static_cast<std::size_t>(y + 1) % 3]; };
    const auto sy0 = static_cast<std::ptrdiff_t>(y0);
    compute(sy0 - 1, slot_of(sy0 - 1));
    compute(sy0, slot_of(sy0));
    for (std::size_t y = y0; y < y1; ++y) {
      const auto sy = static_cast<std::ptrdiff_t>(y);
      compute(sy + 1, slot_of(sy + 1));
      const RowSlot& cur = slot_of(sy);
      std::uint8_t* row = map.data() + (y + 1) * mw;
      row[0] = kNotEdge;
      row[mw - 1] = kNotEdge;
      row_seeds.clear();
      k.suppress(cur.dx.data(), cur.dy.data(), slot_of(sy - 1).mag.data(), cur.mag.data(), slot_of(sy + 1).mag.data(),
                 w, t.low, t.high, row + 1, 0, row_seeds);
      const std::size_t tile_row = (y / detail::kTileH) * tiles_x, local_row = (y % detail::kTileH) * detail::kTileW;
      for (const std::size_t x : row_seeds) {
        buckets[tile_row + x / detail::kTileW].push_back(static_cast<detail::Local>(local_row + x % detail::kTileW));
      }
    }
  });

  detail::hysteresis_tiles(map, buckets, w, h);

  core::for_row_groups(h, kMinBandRows, [&](std::size_t, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) k.output(map.data() + (y + 1) * mw + 1, dst.row_mut(y), w);
  });
  return {};
}

}  // namespace mivra::imgproc::canny
