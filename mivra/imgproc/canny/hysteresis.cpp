// Tiled hysteresis. Tiles of 256 columns x 64 rows flood from their seeds in
// parallel; a task writes only cells of its own tile but reads neighbours in
// other tiles, which other tasks may be writing in the same pass. Cells only
// ever change from candidate to edge, and every tile that changed makes its
// neighbours dirty for the next pass, whose border check picks up what the
// concurrent reads missed; so the final map is the serial closure whatever
// each read saw. The cells are accessed as relaxed atomic bytes to make those
// concurrent reads and writes well defined.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/canny/canny.hpp"
#include "mivra/imgproc/canny/tiles.hpp"

namespace mivra::imgproc::canny {

namespace {

using detail::kTileH;
using detail::kTileW;
using detail::Local;

class Cells {
 public:
  explicit Cells(std::span<std::uint8_t> map) : map_(map) {}
  std::uint8_t load(std::size_t i) const {
    return std::atomic_ref<std::uint8_t>(map_[i]).load(std::memory_order_relaxed);
  }
  void store_edge(std::size_t i) const { std::atomic_ref<std::uint8_t>(map_[i]).store(kEdge, std::memory_order_relaxed); }

 private:
  std::span<std::uint8_t> map_;
};

struct Grid {
  std::size_t w, h, mw, tiles_x, tiles_y;
};

// Floods tile t from `stack` (its edge cells as local indices); with
// `check_border`, first promotes the tile's border candidates that touch an
// edge cell anywhere. Returns whether any cell of the tile changed.
bool flood_tile(const Cells& cells, const Grid& g, std::size_t t, std::vector<Local>& stack, bool check_border) {
  const std::size_t tx = t % g.tiles_x, ty = t / g.tiles_x;
  const std::size_t r0 = ty * kTileH + 1, r1 = std::min(g.h, ty * kTileH + kTileH);
  const std::size_t c0 = tx * kTileW + 1, c1 = std::min(g.w, tx * kTileW + kTileW);
  const std::size_t mw = g.mw;
  const auto index = [&](std::size_t r, std::size_t c) { return r * mw + c; };
  bool changed = false;
  if (check_border) {
    const auto check = [&](std::size_t r, std::size_t c) {
      const std::size_t i = index(r, c);
      if (cells.load(i) != kCandidate) return;
      const std::size_t around[8] = {i - mw - 1, i - mw, i - mw + 1, i - 1, i + 1, i + mw - 1, i + mw, i + mw + 1};
      for (const std::size_t n : around) {
        if (cells.load(n) == kEdge) {
          cells.store_edge(i);
          stack.push_back(static_cast<Local>((r - r0) * kTileW + (c - c0)));
          changed = true;
          return;
        }
      }
    };
    for (std::size_t c = c0; c <= c1; ++c) {
      check(r0, c);
      check(r1, c);
    }
    for (std::size_t r = r0; r <= r1; ++r) {
      check(r, c0);
      check(r, c1);
    }
  }
  const std::size_t last_r = r1 - r0, last_c = c1 - c0;
  while (!stack.empty()) {
    const Local l = stack.back();
    stack.pop_back();
    const std::size_t lr = l / kTileW, lc = l % kTileW;
    const std::size_t rb = lr == 0 ? 0 : lr - 1, re = std::min(lr + 1, last_r);
    const std::size_t cb = lc == 0 ? 0 : lc - 1, ce = std::min(lc + 1, last_c);
    for (std::size_t nr = rb; nr <= re; ++nr) {
      for (std::size_t nc = cb; nc <= ce; ++nc) {
        const std::size_t n = index(r0 + nr, c0 + nc);
        if (cells.load(n) != kCandidate) continue;
        cells.store_edge(n);
        stack.push_back(static_cast<Local>(nr * kTileW + nc));
        changed = true;
      }
    }
  }
  return changed;
}

void mark_neighbours(const Grid& g, std::size_t t, std::vector<std::uint8_t>& dirty) {
  const auto tx = static_cast<std::ptrdiff_t>(t % g.tiles_x), ty = static_cast<std::ptrdiff_t>(t / g.tiles_x);
  for (std::ptrdiff_t dy = -1; dy <= 1; ++dy) {
    for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const std::ptrdiff_t x = tx + dx, y = ty + dy;
      if (x < 0 || y < 0 || x >= static_cast<std::ptrdiff_t>(g.tiles_x) || y >= static_cast<std::ptrdiff_t>(g.tiles_y)) {
        continue;
      }
      dirty[static_cast<std::size_t>(y) * g.tiles_x + static_cast<std::size_t>(x)] = 1;
    }
  }
}

// Runs flood_tile for every listed tile in parallel; returns the tiles that
// changed, in ascending order.
std::vector<std::size_t> run_pass(const Cells& cells, const Grid& g, const std::vector<std::size_t>& tiles,
                                  std::vector<std::vector<Local>>* buckets) {
  std::vector<std::uint8_t> changed(tiles.size(), 0);
  core::parallel_for_items(tiles.size(), [&](std::size_t b, std::size_t e) {
    std::vector<Local> stack;
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t t = tiles[k];
      if (buckets) {
        stack = std::move((*buckets)[t]);
        flood_tile(cells, g, t, stack, false);
      } else {
        stack.clear();
        changed[k] = flood_tile(cells, g, t, stack, true) ? 1 : 0;
      }
    }
  });
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    if (changed[k]) out.push_back(tiles[k]);
  }
  return out;
}

}  // namespace

void hysteresis_parallel(std::span<std::uint8_t> map, const std::vector<std::size_t>& seeds, std::size_t width,
                         std::size_t height) {
  if (seeds.empty() || width == 0 || height == 0) return;
  const std::size_t mw = width + 2, tiles_x = detail::tiles_across(width);
  detail::Buckets buckets(tiles_x * detail::tiles_down(height));
  for (const std::size_t s : seeds) {
    const std::size_t r = s / mw - 1, c = s % mw - 1;
    buckets[(r / kTileH) * tiles_x + c / kTileW].push_back(static_cast<Local>((r % kTileH) * kTileW + c % kTileW));
  }
  detail::hysteresis_tiles(map, buckets, width, height);
}

void detail::hysteresis_tiles(std::span<std::uint8_t> map, Buckets& buckets, std::size_t width, std::size_t height) {
  const Grid g{width, height, width + 2, tiles_across(width), tiles_down(height)};
  const std::size_t tiles = g.tiles_x * g.tiles_y;
  const Cells cells(map);
  std::vector<std::size_t> active;
  for (std::size_t t = 0; t < tiles; ++t) {
    if (!buckets[t].empty()) active.push_back(t);
  }
  run_pass(cells, g, active, &buckets);

  std::vector<std::uint8_t> dirty(tiles, 0);
  for (const std::size_t t : active) mark_neighbours(g, t, dirty);
  const std::size_t max_passes = width * height;  // cannot overflow: the map was allocated
  for (std::size_t pass = 0;; ++pass) {
    std::vector<std::size_t> todo;
    for (std::size_t t = 0; t < tiles; ++t) {
      if (dirty[t]) todo.push_back(t);
    }
    if (todo.empty() || pass > max_passes) break;
    const std::vector<std::size_t> changed = run_pass(cells, g, todo, nullptr);
    std::fill(dirty.begin(), dirty.end(), 0);
    for (const std::size_t t : changed) mark_neighbours(g, t, dirty);
  }
}

}  // namespace mivra::imgproc::canny
