/*
 * Labels the connected regions of a thresholded image and collects samples along the borders
 * between them. Rows are split into runs of equal pixels, overlapping runs of neighbouring rows
 * are joined in a union-find, and the root ids of large enough components are painted into one
 * label per pixel. The cluster pass reads those labels, so connected_components has to run first
 * on the same image. Both passes divide the rows into stripes for parallel work, each with its own
 * division.
 */
#include "mivra/apriltag/rle_cc.hpp"

#include <algorithm>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::apriltag {

namespace {

constexpr std::uint8_t kSkip = static_cast<std::uint8_t>(Pixel::Skip);

// Points each visited run at its grandparent to shorten later walks. Because of these writes,
// threads must not call it at the same time on chains that share runs.
inline std::uint32_t find_root(RleRun* runs, std::uint32_t i) {
  while (runs[i].parent != i) {
    const std::uint32_t g = runs[runs[i].parent].parent;
    runs[i].parent = g;
    i = g;
  }
  return i;
}

// Writes nothing, so parallel painting tasks can follow chains that lead into other stripes.
inline std::uint32_t find_root_const(const RleRun* runs, std::uint32_t i) {
  while (runs[i].parent != i) i = runs[i].parent;
  return i;
}

// Unites the components of an upper-row run and a lower-row run.
inline void unite(RleRun* runs, std::uint32_t upper, std::uint32_t lower) {
  const std::uint32_t ru = find_root(runs, upper), rl = find_root(runs, lower);
  if (ru == rl) return;
  // Sizes are kept up to date at roots only. The smaller tree goes under the larger to keep chains
  // short, and the sum is clamped: 65000 + 1000 is stored as 65535 instead of wrapping to 464.
  const unsigned su = runs[ru].size, sl = runs[rl].size;
  const auto merged = static_cast<std::uint16_t>(std::min(su + sl, 65535u));
  if (sl > su) {
    runs[ru].parent = rl;
    runs[rl].size = merged;
  } else {
    runs[rl].parent = ru;
    runs[ru].size = merged;
  }
}

// Merges the runs [u, u_end) of an upper row with [l, l_end) of the row below.
void merge_rows(RleRun* runs, std::uint32_t u, std::uint32_t u_end, std::uint32_t l, std::uint32_t l_end) {
  while (u < u_end && l < l_end) {
    const RleRun& a = runs[u];
    const RleRun& b = runs[l];
    // Ends are exclusive, so [3, 5) and [5, 8) share no column and are not joined; diagonal
    // contact does not connect.
    if (a.color == b.color && a.x_start < b.x_end && b.x_start < a.x_end) unite(runs, u, l);
    // The run that ends first cannot meet a later run of the other row. On equal ends the upper
    // one advances, and the lower one cannot overlap its successor.
    if (runs[l].x_end < runs[u].x_end) {
      ++l;
    } else {
      ++u;
    }
  }
}

// Scans one row for runs, writing them from `next`; returns the new next id.
inline std::uint32_t scan_row(const std::uint8_t* row, std::size_t w, RleRun* runs, std::uint32_t next) {
  // The first and last columns are left out, so their labels stay kNoRep.
  std::size_t x = 1;
  const std::size_t end = w - 1;
  while (x < end) {
    const std::uint8_t v = row[x];
    if (v == kSkip) {
      ++x;
      continue;
    }
    std::size_t e = x + 1;
    while (e < end && row[e] == v) ++e;
    // A new run is its own root, with its length as the component size.
    runs[next] = RleRun{next, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(e),
                        static_cast<std::uint16_t>(e - x), v};
    ++next;
    x = e;
  }
  return next;
}

}  // namespace

std::expected<void, AprilTagError> connected_components(const GrayImage& thr, RleCC& cc,
                                                        std::vector<std::uint32_t>& rep_cache) {
  const std::size_t w = thr.width(), h = thr.height();
  const auto too_large = [&] { return std::unexpected(AprilTagError::image_too_large(w, h, 65535, 4294967295u)); };
  const auto pixels = core::checked_mul(w, h);
  if (!pixels) return too_large();
  // Without an inner column there is nothing to label, and w - 2 or h - 1 could wrap around
  // further down.
  if (h == 0 || w < 3) {
    rep_cache.assign(*pixels, kNoRep);
    cc.stripe_counts.clear();
    return {};
  }
  const std::size_t n = std::max<std::size_t>(core::max_threads(), 1);
  // Rounded up: 131 rows in 3 stripes give 44, 44 and 43. With more stripes than rows, the
  // trailing stripes are empty.
  const std::size_t rows = (h + n - 1) / n;
  const auto cap_rows = core::checked_mul(w - 2, rows);
  // In the worst case each inner pixel is a run of its own, so a stripe reserves w - 2 ids per
  // row. Stripe s numbers its runs from s * cap, which keeps the tasks' writes apart.
  if (!cap_rows) return too_large();
  const std::size_t cap = std::max<std::size_t>(*cap_rows, 1);
  const auto total = core::checked_mul(n, cap);
  // Run ends must fit 16 bits, and each id must stay below kNoRep.
  if (w >= 65536 || !total || *total > 4294967294u) return too_large();
  cc.width = w;
  cc.height = h;
  cc.stripe_capacity = cap;
  cc.rows_per_stripe = rows;
  // Buffers grow but do not shrink, so entries beyond a stripe's count may date from an earlier
  // call.
  if (cc.row_starts.size() < h + 1) cc.row_starts.resize(h + 1);
  if (cc.runs.size() < *total) cc.runs.resize(*total);
  cc.stripe_counts.assign(n, 0);
  std::vector<std::uint32_t> stripe_end(n, 0);
  RleRun* runs = cc.runs.data();
  std::uint32_t* row_starts = cc.row_starts.data();
  const std::uint8_t* img = thr.as_ptr();

  // Scan and in-stripe unions, one task per stripe.
  core::parallel_for_items(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) {
      const std::size_t r0 = std::min(s * rows, h), r1 = std::min(r0 + rows, h);
      auto next = static_cast<std::uint32_t>(s * cap);
      for (std::size_t r = r0; r < r1; ++r) {
        row_starts[r] = next;
        next = scan_row(img + r * w, w, runs, next);
        // Runs of one stripe are contiguous, so the start of row r is also the end of row r - 1.
        if (r > r0) merge_rows(runs, row_starts[r - 1], row_starts[r], row_starts[r], next);
      }
      stripe_end[s] = next;
      cc.stripe_counts[s] = static_cast<std::uint32_t>(next - s * cap);
    }
  });
  row_starts[h] = stripe_end[(h - 1) / rows];
  // Cross-stripe unions, in stripe order on this thread.
  for (std::size_t j = 1; j * rows < h; ++j) {
    // Ids jump at a stripe boundary, so the upper row ends at stripe_end[j - 1], not at
    // row_starts[r]. find_root may rewrite parents in several stripes here, which is why this loop
    // is serial.
    const std::size_t r = j * rows;
    const std::uint32_t l_end = (r + 1 < std::min(r + rows, h)) ? row_starts[r + 1] : stripe_end[j];
    merge_rows(runs, row_starts[r - 1], stripe_end[j - 1], row_starts[r], l_end);
  }

  std::size_t run_total = 0;
  for (auto c : cc.stripe_counts) run_total += c;
  rep_cache.resize(*pixels);
  if (run_total == 0) {
    std::fill(rep_cache.begin(), rep_cache.end(), kNoRep);
    return {};
  }
  if (cc.run_reps.size() < *total) cc.run_reps.resize(*total);
  std::uint32_t* reps = cc.run_reps.data();
  std::uint32_t* cache = rep_cache.data();
  core::parallel_for_items(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) {
      const std::size_t r0 = std::min(s * rows, h), r1 = std::min(r0 + rows, h);
      for (auto i = static_cast<std::uint32_t>(s * cap); i < stripe_end[s]; ++i) {
        const std::uint32_t root = find_root_const(runs, i);
        // Judges by the root's size, so each run of a component gets the same verdict: 25 pixels
        // are kept, 24 are dropped.
        reps[i] = runs[root].size >= kMinComponentPixels ? root : kNoRep;
      }
      for (std::size_t r = r0; r < r1; ++r) {
        std::uint32_t* line = cache + r * w;
        std::fill(line, line + w, kNoRep);
        const std::uint32_t end = (r + 1 < r1) ? row_starts[r + 1] : stripe_end[s];
        for (std::uint32_t i = row_starts[r]; i < end; ++i) {
          const std::uint32_t rep = reps[i];
          if (rep == kNoRep) continue;
          std::fill(line + runs[i].x_start, line + runs[i].x_end, rep);
        }
      }
    }
  });
  return {};
}

void find_gradient_clusters(const GrayImage& thr, const std::vector<std::uint32_t>& rep_cache,
                            std::vector<ClusterMap>& out) {
  out.clear();
  const std::size_t w = thr.width(), h = thr.height();
  if (w < 3 || h < 3 || rep_cache.size() < w * h) return;
  const std::size_t n = std::max<std::size_t>(core::max_threads(), 1);
  // Covers rows 1 to h - 2, rounded up per stripe. The row below is read as well, so a border
  // between two stripes is handled by the upper one, and one key can occur in several maps.
  const std::size_t rows = (h - 2 + n - 1) / n;
  out.resize(n);
  const std::uint8_t* img = thr.as_ptr();
  const std::uint32_t* cache = rep_cache.data();
  core::parallel_for_items(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) {
      const std::size_t y0 = std::min(1 + s * rows, h - 1), y1 = std::min(1 + (s + 1) * rows, h - 1);
      ClusterMap& map = out[s];
      if (y0 >= y1) continue;
      map.reserve(224);
      // No real key equals this value, since kNoRep is rejected before a sample is emitted.
      ClusterKey last_key = ~ClusterKey{0};
      std::vector<GradientInfo>* last = nullptr;
      const auto emit = [&](std::uint32_t r0, std::uint32_t r1, GradientInfo g) {
        const ClusterKey k = cluster_key(r0, r1);
        if (k != last_key) {
          auto [it, inserted] = map.try_emplace(k);
          if (inserted) it->second.reserve(256);
          // The pointer stays valid when the map rehashes, because unordered_map does not move its
          // elements.
          last = &it->second;
          last_key = k;
        }
        last->push_back(g);
      };
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = img + y * w;
        const std::uint8_t* below = row + w;
        const std::uint32_t* crow = cache + y * w;
        const std::uint32_t* cbelow = crow + w;
        bool diag = false;
        for (std::size_t x = 1; x + 1 < w; ++x) {
          const std::uint32_t r0 = crow[x];
          if (r0 == kNoRep) {
            diag = false;
            continue;
          }
          const std::uint8_t p = row[x];
          // Fast path: every neighbour has the same value or is skipped.
          const std::uint8_t q1 = row[x + 1], q2 = below[x], q3 = below[x - 1], q4 = below[x + 1];
          const auto same = [p](std::uint8_t q) { return q == p || q == kSkip; };
          if (same(q1) && same(q2) && same(q3) && same(q4)) {
            diag = false;
            continue;
          }
          const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
          const auto check = [&](std::uint8_t q, std::uint32_t r1, int dx, int dy) {
            if (r1 == kNoRep || r1 == r0 || q == p) return false;
            // For black at x = 9 and white at x = 10, the sample lies at 2 * 9 + 1 = 19 with gx =
            // 255. With the colours swapped diff is negative, so the gradient still points to
            // white.
            const int diff = static_cast<int>(q) - static_cast<int>(p);
            emit(r0, r1,
                 GradientInfo{static_cast<std::uint32_t>(2 * static_cast<int>(ux) + dx),
                              static_cast<std::uint32_t>(2 * static_cast<int>(uy) + dy), 0.0f,
                              static_cast<std::int16_t>(dx * diff), static_cast<std::int16_t>(dy * diff)});
            return true;
          };
          check(q1, crow[x + 1], 1, 0);
          check(q2, cbelow[x], 0, 1);
          // The previous pixel's lower-right sample and this lower-left one share the midpoint (2x
          // - 1, 2y + 1), so the second is skipped if the first was emitted.
          if (!diag) check(q3, cbelow[x - 1], -1, 1);
          diag = check(q4, cbelow[x + 1], 1, 1);
        }
      }
    }
  });
}

}  // namespace mivra::apriltag
