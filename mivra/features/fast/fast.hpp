// FAST corners of an 8-bit one-channel image, and the ranking and thinning of a
// corner list.
//
// A pixel with value c is a corner when `arc_length` cyclically consecutive
// pixels of the 16-pixel ring of radius 3 around it are all brighter
// (p > min(c + t, 255)) or all darker (p < max(c - t, 0)). Two rules find them:
//   - the pixel rule handles one centre at a time and serves every arc length;
//     its score is score9 / 255 for arc length 9 and the sum of |p - c| over the
//     ring divided by 255 otherwise;
//   - the block rule (arc length 9, the default) tests 16 horizontally
//     consecutive centres at once. It finds the same corners, except that on
//     images at least 800 pixels wide a corner must score strictly above both
//     of its neighbours inside its 16-pixel group (the group edges count as 0),
//     and it scales score9 by multiplying with the float nearest 1/255.
// score9 is the largest, over the 16 arcs of 9 ring pixels and both polarities,
// of the smallest saturated difference on the arc; a pixel has a 9-arc exactly
// when score9 > t.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mivra/image/image.hpp"

namespace mivra::features::fast {

// One corner: position (row, col) and score.
struct Corner {
  std::size_t row = 0;
  std::size_t col = 0;
  float score = 0.0f;
  friend bool operator==(const Corner&, const Corner&) = default;
};
using CornerList = std::vector<Corner>;

// Buffer offsets of the 16 ring positions for a row stride `width`, starting
// three columns to the right and running clockwise on screen.
using Ring = std::array<std::ptrdiff_t, 16>;
Ring make_ring(std::size_t width);

// Threshold byte of a threshold on the 0..1 scale: round(threshold * 255)
// (halves away from zero) clamped to 1..255; NaN gives 1.
std::uint8_t threshold_byte(float threshold);

// score9 of the pixel at `index`. The ring must stay inside `buffer`; the index
// is checked (InternalFailure when outside).
std::uint8_t corner_score_9_scalar(std::span<const std::uint8_t> buffer, std::size_t index, const Ring& ring);

// Which per-pixel test a scan uses.
enum class FastRule {
  kBlock,  // the 16-lane block rule where it applies (arc length 9)
  kPixel,  // the pixel rule everywhere
};

// The rule a call selects: the block rule unless the environment variable
// MIVRA_FAST_NEON is exactly "0". Read anew on every call.
FastRule rule_from_environment();

// Corners whose row lies in [max(b, row_start), min(H - b, row_end)) and whose
// column lies in [b, W - b), b = max(border, 3), in row-major order. `parallel`
// spreads blocks of 64 rows over the pool; the result does not depend on it.
// The rule comes from rule_from_environment().
CornerList fast_detect_rows_u8_impl(const image::Image<std::uint8_t, 1>& image, std::size_t arc_length,
                                    std::size_t border, std::size_t row_start, std::size_t row_end, bool parallel,
                                    float threshold);
// The same with the rule given.
CornerList fast_detect_rows_u8(const image::Image<std::uint8_t, 1>& image, std::size_t arc_length, std::size_t border,
                               std::size_t row_start, std::size_t row_end, bool parallel, float threshold,
                               FastRule rule);
// The same appended to `out`, whose buffer a caller may keep from call to call.
void fast_detect_rows_u8_into(const image::Image<std::uint8_t, 1>& image, std::size_t arc_length, std::size_t border,
                              std::size_t row_start, std::size_t row_end, bool parallel, float threshold, FastRule rule,
                              CornerList& out);

// At most `max_corners` corners in descending score order (ties in no defined
// order); when radius > 1, a corner within Chebyshev distance < radius of an
// earlier kept corner is dropped. Every corner must lie inside width x height
// (InternalFailure otherwise).
CornerList suppress_direct_standalone(CornerList corners, std::size_t max_corners, std::size_t width,
                                      std::size_t height, std::size_t radius);
// The same on `corners` in place.
void suppress_direct_in_place(CornerList& corners, std::size_t max_corners, std::size_t width, std::size_t height,
                              std::size_t radius);

namespace internal {

// Block rule over `groups` consecutive 16-pixel groups of row `y` starting at
// column x0: appends the kept corners in column order. `wide` selects the
// in-group suppression of images at least 800 pixels wide.
void block_rule_row(const std::uint8_t* image, std::size_t width, std::size_t y, std::size_t x0, std::size_t groups,
                    const Ring& ring, std::uint8_t t, bool wide, CornerList& out);
// The scalar definition of the same.
void block_rule_row_scalar(const std::uint8_t* image, std::size_t width, std::size_t y, std::size_t x0,
                           std::size_t groups, const Ring& ring, std::uint8_t t, bool wide, CornerList& out);

// The pixel rule with arc length `n` on columns [x_begin, x_end) of the row
// starting at `row` (image row y), appending corners in column order.
void pixel_rule_row_scalar(const std::uint8_t* row, std::size_t y, std::size_t x_begin, std::size_t x_end,
                           const Ring& ring, std::uint8_t t, std::size_t n, CornerList& out);
// The same for arc length 9 on fewer than 16 columns with x_end >= 19 (the
// columns after the block rule's groups): one vector of 16 centres ending at
// x_end.
void pixel_rule9_tail(const std::uint8_t* image, std::size_t width, std::size_t y, std::size_t x_begin,
                      std::size_t x_end, const Ring& ring, std::uint8_t t, CornerList& out);

// score9 without the index check.
std::uint8_t score9(const std::uint8_t* p, const Ring& ring);

inline constexpr float kInv255 = 0.003921569f;  // the float nearest 1/255

}  // namespace internal

}  // namespace mivra::features::fast
