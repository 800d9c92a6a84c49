/*
 * Solves the inside-the-source conditions of a row as linear inequalities in the column index.
 * Each condition narrows a signed range [lo, hi), and the result becomes a Span once it is known
 * to be non-empty and within the row. Inclusive and strict bounds round differently, which the two
 * helpers below handle.
 */
#include "mivra/imgproc/warp/span.hpp"

#include <algorithm>
#include <cmath>

#include "mivra/core/saturate.hpp"

namespace mivra::imgproc::warp {
namespace {

// Smallest integer not below v: the first column of x >= v, or the exclusive end of x < v.
std::int64_t ceil_i64(float v) { return core::saturate_cast<std::int64_t>(std::ceil(v)); }
// floor(v) + 1, saturating.
std::int64_t floor_p1_i64(float v) {
  // Gives the first column of x > v, or the exclusive end of x <= v; a saturated value is kept, as
  // adding 1 would overflow.
  const std::int64_t f = core::saturate_cast<std::int64_t>(std::floor(v));
  return f == INT64_MAX ? f : f + 1;
}

}  // namespace

Span affine_valid_span(float ax, float bx, float wx, float ay, float by, float hy, std::size_t n, float eps) {
  const std::int64_t ni = core::saturate_cast<std::int64_t>(n);
  std::int64_t lo = 0, hi = 0;
  // The exact zero test still prevents a division by zero when eps is 0.
  if (ax == 0.0f || std::fabs(ax) < eps) {
    if (!(bx < wx)) return {};
    lo = 0;
    hi = bx >= 0.0f ? ni : 0;
  } else if (ax > 0.0f) {
    // With ax = 0.5, bx = -1, wx = 3 this gives [2, 8): column 2 maps to 0 and column 8 would map
    // to 3, just outside.
    lo = std::max<std::int64_t>(ceil_i64(-bx / ax), 0);
    hi = std::min(ceil_i64(-(bx - wx) / ax), ni);
  } else {
    // A falling position swaps the roles of the bounds: ax = -1, bx = 4, wx = 3 gives [2, 5),
    // mapping to 2, 1, 0.
    hi = std::min(floor_p1_i64(-bx / ax), ni);
    lo = std::max<std::int64_t>(floor_p1_i64(-(bx - wx) / ax), 0);
  }
  if (lo >= hi) return {};

  if (ay == 0.0f || std::fabs(ay) < eps) {
    if (!(by < hy)) return {};
    if (!(by >= 0.0f)) hi = lo;
  } else if (ay > 0.0f) {
    lo = std::max(lo, ceil_i64(-by / ay));
    hi = std::min(hi, ceil_i64(-(by - hy) / ay));
  } else {
    hi = std::min(hi, floor_p1_i64(-by / ay));
    lo = std::max(lo, floor_p1_i64(-(by - hy) / ay));
  }
  if (lo >= hi) return {};
  return {static_cast<std::size_t>(std::min(lo, ni)), static_cast<std::size_t>(std::min(hi, ni))};
}

Span perspective_valid_span(float bx, float by, float bw, float i0, float i3, float i6, float ws, float hs,
                            std::size_t n) {
  const std::int64_t ni = core::saturate_cast<std::int64_t>(n);
  std::int64_t lo = 0, hi = ni;

  // sx >= 0: bx + i0*x >= 0.
  if (i0 == 0.0f) {
    if (bx < 0.0f) hi = 0;
  } else if (i0 > 0.0f) {
    lo = std::max<std::int64_t>(ceil_i64(-bx / i0), 0);
  } else {
    hi = std::min(floor_p1_i64(-bx / i0), ni);
  }
  // sx < ws and sy < hs: c + s*x < 0.
  auto upper = [&](float c, float s) {
    if (s == 0.0f) {
      if (!(c < 0.0f)) hi = lo;
    } else if (s > 0.0f) {
      hi = std::min(hi, ceil_i64(-c / s));
    } else {
      lo = std::max(lo, floor_p1_i64(-c / s));
    }
  };
  // Multiplying (bx + i0*x) / w < ws by the positive w and moving everything left gives this
  // constant and slope.
  upper(bx - bw * ws, i0 - i6 * ws);
  // sy >= 0: by + i3*x >= 0.
  if (i3 == 0.0f) {
    if (by < 0.0f) hi = lo;
  } else if (i3 > 0.0f) {
    lo = std::max(lo, ceil_i64(-by / i3));
  } else {
    hi = std::min(hi, floor_p1_i64(-by / i3));
  }
  upper(by - bw * hs, i3 - i6 * hs);

  // hi can be negative here and must be raised to 0 before the unsigned conversion; lo starts at 0
  // and only grows.
  const std::int64_t end = hi < 0 ? 0 : std::min(hi, ni);
  const std::int64_t start = std::min(lo, ni);
  if (start >= end) return {};
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

}  // namespace mivra::imgproc::warp
