// CLAHE: validation and tile geometry, one table per tile on the pool, then
// the blend in bands of rows. A band keeps, for every run of columns that
// share a pair of tile columns, 256 packed entries of the four table bytes,
// rebuilt only when the pair of tile rows changes.
#include "mivra/imgproc/clahe/clahe.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "mivra/core/checked.hpp"
#include "mivra/core/malloc_allocator.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/clahe/clahe_internal.hpp"
#include "mivra/imgproc/clahe/clahe_rows.hpp"
#include "mivra/imgproc/padding/reflect101.hpp"

namespace mivra::imgproc::clahe {

using image::Image;
using image::ImageError;

namespace {

// Each band builds its packed entries afresh at its first row, so smaller bands repeat that work
// more often; the pixels written do not depend on this value.
constexpr std::size_t kRowsPerBand = 16;
// Exclusive bound on both grid sides and on the pixels of one tile. The histogram counts and their
// running sum therefore fit a signed 32-bit integer.
constexpr std::size_t kMaxSide = std::size_t{1} << 31;

// Padded coordinates fold back by reflect-101 (padding only ever reaches past
// the end, possibly by many times n when the grid is larger than the image).
using padding::reflect101;

struct Geometry {
  std::size_t tiles_x, tiles_y, tile_w, tile_h;
};

// The table of tile t (256 bytes at lut).
void build_tile_table(const Image<std::uint8_t, 1>& src, const Geometry& g, std::size_t t, std::int32_t clip,
                    float lut_scale, std::uint8_t* lut) {
  const std::size_t tx = t % g.tiles_x, ty = t / g.tiles_x;
  const std::size_t w = src.width(), h = src.height();
  const std::size_t x0 = tx * g.tile_w, y0 = ty * g.tile_h;
  // Neighbouring pixels count into different tables, so a stretch of equal values does not make
  // each increment wait for the one just before it.
  std::array<std::array<std::uint32_t, 256>, 2> counts{};
  for (std::size_t r = y0; r < y0 + g.tile_h; ++r) {
    const std::uint8_t* row = src.row(reflect101(r, h));
    // A tile that ends inside the image reads its columns directly. One that reaches into the
    // padding folds each column, since c itself may lie past the row's end.
    if (x0 + g.tile_w <= w) {
      const std::uint8_t* p = row + x0;
      std::size_t i = 0;
      for (; i + 4 <= g.tile_w; i += 4) {
        ++counts[0][p[i]];
        ++counts[1][p[i + 1]];
        ++counts[0][p[i + 2]];
        ++counts[1][p[i + 3]];
      }
      for (; i < g.tile_w; ++i) ++counts[0][p[i]];
    } else {
      for (std::size_t c = x0; c < x0 + g.tile_w; ++c) ++counts[0][row[reflect101(c, w)]];
    }
  }
  std::array<std::int32_t, 256> hist;
  for (std::size_t i = 0; i < 256; ++i) hist[i] = static_cast<std::int32_t>(counts[0][i] + counts[1][i]);
  if (clip > 0) {
    std::int32_t clipped = 0;
    for (std::int32_t& v : hist) {
      if (v > clip) {
        clipped += v - clip;
        v = clip;
      }
    }
    // The excess is shared out evenly, then the remainder goes one by one to bins spaced step
    // apart. With 600 clipped pixels each bin gains 2, and the remaining 88 go to bins 0, 2 and so
    // on up to 174. No pixel is lost, so the counts still add up to the tile area, though bins may
    // end above clip.
    const std::int32_t batch = clipped / 256;
    std::int32_t residual = clipped - 256 * batch;
    for (std::int32_t& v : hist) v += batch;
    if (residual > 0) {
      const std::int32_t step = std::max(256 / residual, 1);
      for (std::int32_t i = 0; i < 256 && residual > 0; i += step, --residual) ++hist[static_cast<std::size_t>(i)];
    }
  }
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    sum += hist[i];
    // The running sum reaches the tile area at the last value, which the scale maps to about 255.
    // In a 64-pixel tile a sum of 32 gives 127.5, which becomes 128 under the default
    // round-half-to-even mode.
    const float v = std::nearbyint(static_cast<float>(sum) * lut_scale);
    lut[i] = static_cast<std::uint8_t>(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v));
  }
}

// One table per tile, tile t at luts + 256 t, one task per tile.
void build_tile_luts(const Image<std::uint8_t, 1>& src, const Geometry& g, std::int32_t clip, float lut_scale,
                     std::uint8_t* luts) {
  core::parallel_for_items(g.tiles_x * g.tiles_y, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) build_tile_table(src, g, t, clip, lut_scale, luts + t * 256);
  });
}

// Interpolation position of one axis: the two tiles and the two weights.
struct Axis {
  std::vector<std::uint32_t> first, second;
  // weight belongs to the second tile and weight1, its complement, to the first.
  std::vector<float> weight, weight1;
};

// Tile centres sit at whole values of f, hence the shift by one half. With tiles 8 wide, i = 10
// gives 0.75: tiles 0 and 1 with weights 0.25 and 0.75. For i = 0, f is -0.5 and both indices
// clamp to tile 0; the weights, taken before clamping, still sum to 1, so the blend yields that
// tile's value.
Axis axis_positions(std::size_t n, float inv_size, std::size_t tiles) {
  Axis a;
  a.first.resize(n);
  a.second.resize(n);
  a.weight.resize(n);
  a.weight1.resize(n);
  const auto last = static_cast<std::int64_t>(tiles) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const float f = std::fma(static_cast<float>(i), inv_size, -0.5f);
    const auto t1 = core::saturate_cast<std::int32_t>(std::floor(f));
    a.weight[i] = f - static_cast<float>(t1);
    a.weight1[i] = 1.0f - a.weight[i];
    a.first[i] = static_cast<std::uint32_t>(std::max<std::int64_t>(t1, 0));
    // Widened to 64 bits so that adding 1 to a saturated t1 cannot overflow.
    a.second[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{t1} + 1, last));
  }
  return a;
}

}  // namespace

namespace detail {

std::expected<void, ImageError> clahe_with(const Image<std::uint8_t, 1>& src, Image<std::uint8_t, 1>& dst,
                                           std::size_t tiles_x, std::size_t tiles_y, double clip_limit,
                                           BlendRun blend) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const auto grid_error = [&] { return std::unexpected(ImageError::invalid_image_size(tiles_x, tiles_y, 1, 1)); };
  if (tiles_x == 0 || tiles_y == 0 || tiles_x >= kMaxSide || tiles_y >= kMaxSide) return grid_error();
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return std::unexpected(ImageError::invalid_image_size(w, h, 1, 1));
  const auto tables = core::checked_product({tiles_x, tiles_y, 256});
  if (!tables) return grid_error();

  std::size_t pw = w, ph = h;
  // If one side does not divide, both are padded, and a side that does divide gains a whole extra
  // tiles_x or tiles_y pixels. A 512 x 203 image on an 8 x 8 grid pads to 520 x 208, so its tiles
  // are 65 x 26.
  if (w % tiles_x != 0 || h % tiles_y != 0) {
    const auto padded_w = core::checked_add(w, tiles_x - w % tiles_x);
    const auto padded_h = core::checked_add(h, tiles_y - h % tiles_y);
    if (!padded_w || !padded_h) return grid_error();
    pw = *padded_w;
    ph = *padded_h;
  }
  const Geometry g{tiles_x, tiles_y, pw / tiles_x, ph / tiles_y};
  const auto area = core::checked_mul(g.tile_w, g.tile_h);
  if (!area || *area >= kMaxSide) return grid_error();

  std::int32_t clip = 0;
  // NaN fails this comparison too and leaves clip at 0, which build_tile_table takes as no
  // clipping. A positive limit is raised to at least 1, or a tiny one would switch clipping off.
  // For tiles of 1690 pixels a limit of 40 gives 264.
  if (clip_limit > 0) {
    clip = std::max(1, core::saturate_cast<std::int32_t>(clip_limit * static_cast<double>(*area) / 256.0));
  }
  const float lut_scale = 255.0f / static_cast<float>(*area);
  const float inv_tw = 1.0f / static_cast<float>(g.tile_w);
  const float inv_th = 1.0f / static_cast<float>(g.tile_h);

  core::SizedVector<std::uint8_t> luts(*tables);
  build_tile_luts(src, g, clip, lut_scale, luts.data());

  const Axis cols = axis_positions(w, inv_tw, tiles_x);
  const Axis rows = axis_positions(h, inv_th, tiles_y);
  // Runs of columns with the same pair of tile columns: [start, end).
  std::vector<std::size_t> run_start;
  for (std::size_t x = 0; x < w; ++x) {
    // Both indices need checking: the step from the left border, (0, 0) to (0, 1), changes only
    // the second, and the step to the right border, such as (6, 7) to (7, 7), only the first.
    if (x == 0 || cols.first[x] != cols.first[x - 1] || cols.second[x] != cols.second[x - 1]) run_start.push_back(x);
  }
  run_start.push_back(w);
  const std::size_t runs = run_start.size() - 1;

  core::for_row_groups(h, kRowsPerBand, [&](std::size_t, std::size_t y0, std::size_t y1) {
    std::vector<std::uint32_t> packed(runs * 256);
    // No tile row has this index, so the first row of the band has to build the packed entries.
    std::size_t have_top = SIZE_MAX, have_bottom = SIZE_MAX;
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t top = rows.first[y], bottom = rows.second[y];
      if (top != have_top || bottom != have_bottom) {
        for (std::size_t r = 0; r < runs; ++r) {
          const std::size_t x = run_start[r];
          const std::uint8_t* ta = luts.data() + (top * tiles_x + cols.first[x]) * 256;
          const std::uint8_t* tb = luts.data() + (top * tiles_x + cols.second[x]) * 256;
          const std::uint8_t* tc = luts.data() + (bottom * tiles_x + cols.first[x]) * 256;
          const std::uint8_t* td = luts.data() + (bottom * tiles_x + cols.second[x]) * 256;
          std::uint32_t* p = packed.data() + r * 256;
          for (std::size_t v = 0; v < 256; ++v) {
            p[v] = std::uint32_t{ta[v]} | std::uint32_t{tb[v]} << 8 | std::uint32_t{tc[v]} << 16 |
                   std::uint32_t{td[v]} << 24;
          }
        }
        have_top = top;
        have_bottom = bottom;
      }
      for (std::size_t r = 0; r < runs; ++r) {
        blend(src.row(y), dst.row_mut(y), run_start[r], run_start[r + 1], packed.data() + r * 256, cols.weight.data(),
              cols.weight1.data(), rows.weight[y], rows.weight1[y]);
      }
    }
  });
  return {};
}

}  // namespace detail

std::expected<void, ImageError> clahe(const Image<std::uint8_t, 1>& src, Image<std::uint8_t, 1>& dst,
                                      std::size_t tiles_x, std::size_t tiles_y, double clip_limit) {
  return detail::clahe_with(src, dst, tiles_x, tiles_y, clip_limit, detail::blend_run_vector);
}

}  // namespace mivra::imgproc::clahe
