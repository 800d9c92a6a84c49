/*
 * Turns a grey image into black, white and skip bytes in two passes. The first records the minimum
 * and maximum of the whole tiles in the caller's TileMinMax. The second merges those of
 * neighbouring tiles into a threshold and a skip flag per block, spreads both over per-column
 * arrays and then compares whole pixel rows. Both passes are split by tile row, and the second
 * reads the statistics of adjacent tile rows, so it depends on the first being complete. Pixels
 * beyond the last whole tile borrow the decision of the nearest one.
 */
#include "mivra/apriltag/threshold.hpp"

#include <algorithm>

#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"

namespace mivra::apriltag {

void threshold_row_scalar(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* thr,
                          const std::uint8_t* skip, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The comparison is strict: a pixel equal to its threshold is black, and a threshold of 255
    // leaves nothing white.
    const std::uint8_t v = src[i] > thr[i] ? 255 : 0;
    dst[i] = skip[i] ? static_cast<std::uint8_t>(Pixel::Skip) : v;
  }
}

void tile_min_max4_row_scalar(const std::uint8_t* row0, std::size_t stride, std::uint8_t* mn, std::uint8_t* mx,
                              std::size_t tiles) {
  for (std::size_t t = 0; t < tiles; ++t) {
    // Starting from the opposite extremes lets the first pixel replace both values.
    std::uint8_t lo = 255, hi = 0;
    for (std::size_t dy = 0; dy < 4; ++dy) {
      for (std::size_t dx = 0; dx < 4; ++dx) {
        const std::uint8_t v = row0[dy * stride + 4 * t + dx];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    mn[t] = lo;
    mx[t] = hi;
  }
}

TileMinMax::TileMinMax(std::size_t width, std::size_t height, std::size_t tile_size) : tile_size_(tile_size) {
  // Integer division drops partial tiles: 10x10 pixels with tile size 4 give 2 * 2 = 4 entries. A
  // tile size of 0 gives an empty store instead of a division by zero.
  const std::size_t n = tile_size == 0 ? 0 : (height / tile_size) * (width / tile_size);
  tile_min_.assign(n, 0);
  tile_max_.assign(n, 0);
}

void TileMinMax::compute(const GrayImage& src) {
  const std::size_t ts = tile_size_, w = src.width(), h = src.height();
  if (ts == 0 || h < ts) return;
  const std::size_t tx_n = w / ts, ty_n = h / ts;
  // A larger store passes this test and is filled from the front with tx_n entries per row, so
  // readers must index it with the same tile count per row.
  if (tx_n * ty_n > tile_min_.size()) return;
  const std::uint8_t* base = src.as_ptr();
  core::parallel_for_items(
      ty_n,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t ty = b; ty < e; ++ty) {
          // Each tile row writes its own tx_n entries, so ranges can run concurrently without
          // locking.
          std::uint8_t* mn = tile_min_.data() + ty * tx_n;
          std::uint8_t* mx = tile_max_.data() + ty * tx_n;
          const std::uint8_t* r0 = base + ty * ts * w;
          if (ts == 4) {
            tile_min_max4_row(r0, w, mn, mx, tx_n);
          } else {
            for (std::size_t tx = 0; tx < tx_n; ++tx) {
              std::uint8_t lo = 255, hi = 0;
              for (std::size_t dy = 0; dy < ts; ++dy) {
                const std::uint8_t* r = r0 + dy * w + tx * ts;
                for (std::size_t dx = 0; dx < ts; ++dx) {
                  lo = std::min(lo, r[dx]);
                  hi = std::max(hi, r[dx]);
                }
              }
              mn[tx] = lo;
              mx[tx] = hi;
            }
          }
        }
      },
      8);
}

std::pair<std::uint8_t, std::uint8_t> TileMinMax::neighbor_blur(std::size_t tx, std::size_t ty, std::size_t tiles_x,
                                                                std::size_t tiles_y) const {
  // Clips the 3x3 window at the grid's edges: tile 0 of 2 reads columns 0 to 1. Both tile counts
  // must be at least 1, or the subtraction wraps around.
  const std::size_t x0 = tx == 0 ? 0 : tx - 1, x1 = std::min(tx + 1, tiles_x - 1);
  const std::size_t y0 = ty == 0 ? 0 : ty - 1, y1 = std::min(ty + 1, tiles_y - 1);
  std::uint8_t lo = 255, hi = 0;
  for (std::size_t y = y0; y <= y1; ++y) {
    for (std::size_t x = x0; x <= x1; ++x) {
      lo = std::min(lo, tile_min_[y * tiles_x + x]);
      hi = std::max(hi, tile_max_[y * tiles_x + x]);
    }
  }
  return {lo, hi};
}

namespace {

struct BlockRule {
  std::uint8_t min_diff;
  float split;
  // (skip, threshold) of a neighbourhood.
  std::pair<bool, std::uint8_t> operator()(std::uint8_t lo, std::uint8_t hi) const {
    const auto range = static_cast<std::uint8_t>(hi - lo);
    // With min_diff 0 nothing is skipped; a flat neighbourhood then gets the threshold lo and
    // turns black.
    if (range < min_diff) return {true, 0};
    // For lo 10, hi 200 and split 0.33, the range 190 gives 62.7, cut to 62, so the threshold is
    // 72. A split within [0, 1] keeps lo + step at or below hi, so the narrowing cannot wrap.
    const auto step = std::min<unsigned>(core::saturate_cast<unsigned>(split * static_cast<float>(range)), 255u);
    return {false, static_cast<std::uint8_t>(lo + step)};
  }
};

}  // namespace

std::expected<void, AprilTagError> adaptive_threshold_with_split(const GrayImage& src, GrayImage& dst,
                                                                 TileMinMax& store,
                                                                 std::uint8_t min_white_black_difference,
                                                                 float split) {
  if (split < 0.0f) split = 0.0f;
  if (split > 1.0f) split = 1.0f;
  const std::size_t w = src.width(), h = src.height();
  if (w != dst.width() || h != dst.height()) {
    return std::unexpected(AprilTagError::image(image::ImageError::invalid_image_size(w, h, dst.width(), dst.height())));
  }
  const std::size_t ts = store.tile_size();
  // Comes before the divisions by ts, and guarantees at least one tile each way, which the tiles_x
  // - 1 and tiles_y - 1 below rely on.
  if (ts == 0 || w < ts || h < ts) return std::unexpected(AprilTagError::image_smaller_than_tile());
  const std::size_t tiles_x = w / ts, tiles_y = h / ts;
  // Only the count is compared: a store built for 16x4 also serves 8x8, since both have 4 tiles
  // and compute lays them out for src.
  if (store.tile_min().size() != tiles_x * tiles_y) return std::unexpected(AprilTagError::tile_min_max_mismatch());
  store.compute(src);

  const BlockRule rule{min_white_black_difference, split};
  // Rounded up to cover the right edge: width 10 gives 3 blocks over 2 tiles, and block 2 uses
  // tile 1 for columns 8 and 9.
  const std::size_t blocks = (w + ts - 1) / ts;
  const std::uint8_t* s = src.as_ptr();
  std::uint8_t* d = dst.as_mut_ptr();
  // Rows [r0, r1) thresholded with the statistics of tile row ty: the block
  // rule is expanded to one threshold and one skip flag per column first, so
  // that the pixel loop runs over whole rows.
  const auto do_rows = [&](std::size_t ty, std::size_t r0, std::size_t r1) {
    // One pair of buffers per thread keeps concurrent tile rows apart and reuses the allocation.
    // Old contents do no harm, because the blocks overwrite all w columns.
    thread_local std::vector<std::uint8_t> thr, skip;
    thr.resize(w);
    skip.resize(w);
    for (std::size_t j = 0; j < blocks; ++j) {
      const std::size_t tx = std::min(j, tiles_x - 1);
      const auto [lo, hi] = store.neighbor_blur(tx, ty, tiles_x, tiles_y);
      const auto [sk, t] = rule(lo, hi);
      const std::size_t c0 = j * ts, c1 = std::min(c0 + ts, w);
      for (std::size_t c = c0; c < c1; ++c) {
        thr[c] = t;
        skip[c] = sk ? 0xFF : 0;
      }
    }
    const std::uint8_t* tp = thr.data();
    const std::uint8_t* kp = skip.data();
    for (std::size_t r = r0; r < r1; ++r) threshold_row(s + r * w, d + r * w, tp, kp, w);
  };
  core::parallel_for_items(
      tiles_y,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t ty = b; ty < e; ++ty) do_rows(ty, ty * ts, ty * ts + ts);
      },
      4);
  // Leftover rows use the last tile row: with height 10, rows 8 and 9 take the statistics of tile
  // row 1.
  if (tiles_y * ts < h) do_rows(tiles_y - 1, tiles_y * ts, h);
  return {};
}

}  // namespace mivra::apriltag
