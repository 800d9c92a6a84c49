/*
 * Finds corners in an 8-bit image by comparing each pixel with a ring of 16 pixels around it, and
 * thins the resulting list by score and distance. The detector turns the threshold into a byte and
 * the ring into buffer offsets, then scans rows with either a per-pixel rule or a rule on groups
 * of 16 columns that also needs a tail pass. Large ranges are scanned in blocks of rows, whose
 * lists are joined in order. Suppression is a separate step that takes such a list and the image
 * size.
 */
#include "mivra/features/fast/fast.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/core/saturate.hpp"

namespace mivra::features::fast {

namespace {

// The ring has radius 3. Positions 0, 4, 8 and 12 are the cardinal ones, (3, 0), (0, 3), (-3, 0)
// and (0, -3), which the quick tests rely on by stepping k by 4.
constexpr int kRingDx[16] = {3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3};
constexpr int kRingDy[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
constexpr std::size_t kRowsPerBlock = 64;
constexpr std::size_t kWideImage = 800;

// Bright and dark masks of the ring around p (bit k for ring position k).
void ring_masks(const std::uint8_t* p, const Ring& ring, std::uint8_t t, std::uint32_t& bright, std::uint32_t& dark) {
  const int c = p[0];
  // Comparisons are strict, so a difference of exactly t does not count. With c = 250 and t = 20,
  // hi is 255 and no pixel can be bright.
  const int hi = std::min(c + t, 255);
  const int lo = std::max(c - t, 0);
  bright = 0;
  dark = 0;
  for (int k = 0; k < 16; ++k) {
    const int v = p[ring[k]];
    bright |= static_cast<std::uint32_t>(v > hi) << k;
    dark |= static_cast<std::uint32_t>(v < lo) << k;
  }
}

// n cyclically consecutive set bits in a 16-bit ring mask (n >= 2).
bool has_arc(std::uint32_t mask, std::size_t n) {
  // The copy in the upper half makes runs across position 15 contiguous: bits 12..15 and 0..4
  // become 12..20. After the loop, bit i survives only if bits i to i + n - 1 are all set, so here
  // bit 12 remains for n = 9.
  const std::uint32_t doubled = mask | (mask << 16);
  std::uint32_t acc = doubled;
  const std::size_t shifts = std::min<std::size_t>(n, 32);  // shift amounts repeat modulo 32
  for (std::size_t s = 1; s < shifts; ++s) acc &= doubled >> s;
  return acc != 0;
}

// The pixel rule at p: the score, or 0 when p is not a corner.
float pixel_rule(const std::uint8_t* p, const Ring& ring, std::uint8_t t, std::size_t n) {
  const int c = p[0];
  const int hi = std::min(c + t, 255);
  const int lo = std::max(c - t, 0);
  // An arc of n positions covers at least n / 4 cardinal ones, so n = 9 needs two hits of one
  // polarity. Below n = 4 this is 0 and nothing is rejected early.
  const std::uint32_t q = static_cast<std::uint32_t>(n) / 4;
  std::uint32_t nb = 0, nd = 0;
  for (int k = 0; k < 16; k += 4) {
    const int v = p[ring[k]];
    nb += v > hi;
    nd += v < lo;
  }
  if (nb < q && nd < q) return 0.0f;
  std::uint32_t bright, dark;
  ring_masks(p, ring, t, bright, dark);
  const bool corner = n < 2 ? (bright != 0 || dark != 0) : (has_arc(bright, n) || has_arc(dark, n));
  if (!corner) return 0.0f;
  // The two scores have different scales: arc length 9 gives at most 1, while the sum over 16
  // differences can reach 16.
  if (n == 9) return static_cast<float>(internal::score9(p, ring)) / 255.0f;
  int sum = 0;
  for (int k = 0; k < 16; ++k) sum += std::abs(static_cast<int>(p[ring[k]]) - c);
  return static_cast<float>(sum) / 255.0f;
}

}  // namespace

Ring make_ring(std::size_t width) {
  Ring ring{};
  const auto w = static_cast<std::ptrdiff_t>(width);
  // The offsets hold only for a row-major buffer of this width with one byte per pixel; they are
  // signed because half of the ring lies before the centre.
  for (int k = 0; k < 16; ++k) ring[k] = kRingDy[k] * w + kRingDx[k];
  return ring;
}

// The threshold is a fraction of full scale: 0.08 gives 20.4 and so 20. Zero, negative values and
// NaN end up as 1, and anything above 1 as 255.
std::uint8_t threshold_byte(float threshold) {
  const float scaled = std::round(threshold * 255.0f);
  const int t = core::saturate_cast<int>(scaled);
  return static_cast<std::uint8_t>(std::clamp(t, 1, 255));
}

namespace internal {

void pixel_rule_row_scalar(const std::uint8_t* row, std::size_t y, std::size_t x_begin, std::size_t x_end,
                           const Ring& ring, std::uint8_t t, std::size_t n, CornerList& out) {
  for (std::size_t x = x_begin; x < x_end; ++x) {
    const float score = pixel_rule(row + x, ring, t, n);
    if (score > 0.0f) out.push_back({y, x, score});
  }
}

// Takes the weakest difference in each of the 16 arcs of nine, for both polarities, and returns
// the strongest of these. A pixel is therefore a corner at threshold t exactly when its score
// exceeds t: if the best arc has a weakest difference of 30, it passes at t = 29 but not at 30.
std::uint8_t score9(const std::uint8_t* p, const Ring& ring) {
  const int c = p[0];
  int bright[16], dark[16];
  for (int k = 0; k < 16; ++k) {
    const int v = p[ring[k]];
    bright[k] = std::max(v - c, 0);
    dark[k] = std::max(c - v, 0);
  }
  int best = 0;
  for (int k = 0; k < 16; ++k) {
    int mb = 255, md = 255;
    for (int j = 0; j < 9; ++j) {
      mb = std::min(mb, bright[(k + j) & 15]);
      md = std::min(md, dark[(k + j) & 15]);
    }
    best = std::max({best, mb, md});
  }
  return static_cast<std::uint8_t>(best);
}

void block_rule_row_scalar(const std::uint8_t* image, std::size_t width, std::size_t y, std::size_t x0,
                           std::size_t groups, const Ring& ring, std::uint8_t t, bool wide, CornerList& out) {
  const std::uint8_t* row = image + y * width;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t gx = x0 + 16 * g;
    // Early-out: some pixel of the group needs two cardinal hits of one
    // polarity (every 9-arc holds two cardinal positions).
    bool any = false;
    for (std::size_t k = 0; k < 16 && !any; ++k) {
      const std::uint8_t* p = row + gx + k;
      const int c = p[0];
      const int hi = std::min(c + t, 255), lo = std::max(c - t, 0);
      int nb = 0, nd = 0;
      for (int r = 0; r < 16; r += 4) {
        nb += p[ring[r]] > hi;
        nd += p[ring[r]] < lo;
      }
      any = std::max(nb, nd) >= 2;
    }
    if (!any) continue;
    // Slots 0 and 17 stay 0, so pixels at the edge of a group are not compared with the
    // neighbouring group.
    int scores[18] = {};
    for (std::size_t k = 0; k < 16; ++k) scores[k + 1] = score9(row + gx + k, ring);
    for (std::size_t k = 0; k < 16; ++k) {
      const int s = scores[k + 1];
      if (s <= t) continue;
      // Both comparisons are strict, so two equal neighbours in a group, such as 40 and 40, are
      // both dropped.
      if (wide && !(s > scores[k] && s > scores[k + 2])) continue;
      out.push_back({y, gx + k, static_cast<float>(s) * kInv255});
    }
  }
}

}  // namespace internal

// The caller must keep the whole ring inside the buffer as well, three rows and columns around the
// centre.
std::uint8_t corner_score_9_scalar(std::span<const std::uint8_t> buffer, std::size_t index, const Ring& ring) {
  if (index >= buffer.size()) {
    core::internal_failure(core::format("FAST centre index {} outside a buffer of {} bytes", index, buffer.size()));
  }
  return internal::score9(buffer.data() + index, ring);
}

FastRule rule_from_environment() {
  const char* v = std::getenv("MIVRA_FAST_NEON");
  // Only the exact text "0" selects the pixel rule; an unset variable selects the block rule.
  return v != nullptr && std::strcmp(v, "0") == 0 ? FastRule::kPixel : FastRule::kBlock;
}

void fast_detect_rows_u8_into(const image::Image<std::uint8_t, 1>& image, std::size_t arc_length, std::size_t border,
                              std::size_t row_start, std::size_t row_end, bool parallel, float threshold, FastRule rule,
                              CornerList& out) {
  const std::size_t w = image.width(), h = image.height();
  // The ring reaches three pixels out, so a smaller border would read outside the image.
  const std::size_t b = std::max<std::size_t>(border, 3);
  // The sizes are unsigned, so w - b would wrap for a narrow image; 0 leads to the early return
  // instead.
  const std::size_t x_end = w > b ? w - b : 0;
  const std::size_t y_begin = std::max(b, row_start);
  const std::size_t y_end = std::min(h > b ? h - b : 0, row_end);
  if (x_end <= b || y_end <= y_begin) return;

  const std::uint8_t t = threshold_byte(threshold);
  const Ring ring = make_ring(w);
  const std::uint8_t* pixels = image.as_ptr();
  const bool block = rule == FastRule::kBlock && arc_length == 9;
  const bool wide = w >= kWideImage;
  const std::size_t groups = block ? (x_end - b) / 16 : 0;
  // For w = 640 and b = 3, x_end is 637, giving 39 groups and a tail from column 627 to 636.
  const std::size_t tail_begin = b + 16 * groups;
  const std::size_t row_capacity = std::max<std::size_t>(64, (x_end - b) / 6);

  auto scan_rows = [&](std::size_t y0, std::size_t y1, CornerList& out) {
    out.reserve(row_capacity);
    for (std::size_t y = y0; y < y1; ++y) {
      // Covers the pixel rule, arc lengths other than 9, and ranges too narrow for one group of
      // 16.
      if (groups == 0) {
        internal::pixel_rule_row_scalar(pixels + y * w, y, b, x_end, ring, t, arc_length, out);
        continue;
      }
      internal::block_rule_row(pixels, w, y, b, groups, ring, t, wide, out);
      if (tail_begin < x_end) internal::pixel_rule9_tail(pixels, w, y, tail_begin, x_end, ring, t, out);
    }
  };

  const std::size_t rows = y_end - y_begin;
  if (!parallel || rows <= kRowsPerBlock) {
    scan_rows(y_begin, y_end, out);
    return;
  }
  const std::size_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
  // Each block writes to its own list, so the workers need no lock. Joining the lists in block
  // order gives the row order of a serial scan, after whatever out already held.
  std::vector<CornerList> parts(blocks);
  core::for_row_groups(rows, kRowsPerBlock, [&](std::size_t item, std::size_t r0, std::size_t r1) {
    scan_rows(y_begin + r0, y_begin + r1, parts[item]);
  });
  std::size_t total = out.size();
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
}

CornerList fast_detect_rows_u8(const image::Image<std::uint8_t, 1>& image, std::size_t arc_length, std::size_t border,
                               std::size_t row_start, std::size_t row_end, bool parallel, float threshold,
                               FastRule rule) {
  CornerList out;
  fast_detect_rows_u8_into(image, arc_length, border, row_start, row_end, parallel, threshold, rule, out);
  return out;
}

CornerList fast_detect_rows_u8_impl(const image::Image<std::uint8_t, 1>& image, std::size_t arc_length,
                                    std::size_t border, std::size_t row_start, std::size_t row_end, bool parallel,
                                    float threshold) {
  return fast_detect_rows_u8(image, arc_length, border, row_start, row_end, parallel, threshold,
                             rule_from_environment());
}

// Keeps the strongest corners first and drops each one closer than radius to a stronger one
// already kept. The cap is applied before the distance test, so fewer than max_corners may remain
// even if weaker corners would have fitted.
void suppress_direct_in_place(CornerList& corners, std::size_t max_corners, std::size_t width, std::size_t height,
                              std::size_t radius) {
  if (corners.empty()) return;
  // These checks keep the later mask indices inside the grid.
  for (const Corner& c : corners) {
    if (c.row >= height || c.col >= width) {
      core::internal_failure(core::format("corner ({}, {}) outside a {}x{} image", c.row, c.col, width, height));
    }
  }
  const auto by_score = [](const Corner& a, const Corner& b) { return a.score > b.score; };
  if (max_corners < corners.size()) {
    if (max_corners == 0) {
      corners.clear();
      return;
    }
    // Moves the max_corners best to the front without sorting the rest. The zero case has returned
    // by now, as max_corners - 1 would wrap.
    std::nth_element(corners.begin(), corners.begin() + static_cast<std::ptrdiff_t>(max_corners - 1), corners.end(),
                     by_score);
    corners.resize(max_corners);
  }
  std::sort(corners.begin(), corners.end(), by_score);
  // With radius 1 a corner would block only its own pixel, so the sorted list is returned as it
  // is.
  if (radius <= 1) return;

  const auto cells = core::checked_mul(width, height);
  if (!cells) core::internal_failure(core::format("suppression grid {}x{} is too large", width, height));
  std::vector<std::uint8_t> mask(*cells, 0);
  CornerList kept;
  for (const Corner& c : corners) {
    if (mask[c.col + width * c.row] != 0) continue;
    kept.push_back(c);
    const std::size_t r0 = c.row >= radius ? c.row - radius : 0;
    const std::size_t r1 = std::min(height, c.row + radius + 1);
    const std::size_t c0 = c.col >= radius ? c.col - radius : 0;
    const std::size_t c1 = std::min(width, c.col + radius + 1);
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t q = c0; q < c1; ++q) {
        const std::size_t dr = r > c.row ? r - c.row : c.row - r;
        const std::size_t dc = q > c.col ? q - c.col : c.col - q;
        // The distance is the larger of the row and column offsets, and the comparison is strict:
        // radius 3 blocks a 5x5 square, although the loops visit 7x7.
        if (std::max(dr, dc) < radius) mask[q + width * r] = 1;
      }
    }
  }
  corners = std::move(kept);
}

CornerList suppress_direct_standalone(CornerList corners, std::size_t max_corners, std::size_t width,
                                      std::size_t height, std::size_t radius) {
  suppress_direct_in_place(corners, max_corners, width, height, radius);
  return corners;
}

}  // namespace mivra::features::fast
