// Valid spans of warp rows: the half-open range of destination columns of one
// row whose inverse-mapped position lies inside the source. Columns outside the
// span are zero without being evaluated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra::imgproc::warp {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool empty() const { return start >= end; }
  friend bool operator==(const Span&, const Span&) = default;
};

// Columns i in [0, n) with 0 <= bx + ax*i < wx and 0 <= by + ay*i < hy, where a
// slope below `eps` in magnitude counts as zero. All comparisons and divisions
// are single precision; ceil/floor results convert to 64 bits with saturation
// (NaN gives 0). Returns the empty span (0, 0) when no column qualifies.
Span affine_valid_span(float ax, float bx, float wx, float ay, float by, float hy, std::size_t n, float eps);

// The span of a perspective row whose denominator bw + i6*x keeps one sign
// (> 0) over the row: columns with 0 <= (bx + i0*x)/w < ws and
// 0 <= (by + i3*x)/w < hs, solved as four linear constraints.
Span perspective_valid_span(float bx, float by, float bw, float i0, float i3, float i6, float ws, float hs,
                            std::size_t n);

}  // namespace mivra::imgproc::warp
