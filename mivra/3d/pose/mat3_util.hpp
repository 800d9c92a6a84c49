// Small 3×3 helpers shared by the two-view code.
#pragma once

#include <cmath>
#include <limits>

#include "mivra/algebra/vec.hpp"

namespace mivra::g3d {

using algebra::Mat3F64;
using algebra::Vec2F64;
using algebra::Vec3F64;

// The inverse as adjugate divided by the determinant (no test for a zero
// determinant: the result is then non-finite).
inline Mat3F64 inverse_adjugate(const Mat3F64& m) {
  const double a = m(0, 0), b = m(0, 1), c = m(0, 2);
  const double d = m(1, 0), e = m(1, 1), f = m(1, 2);
  const double g = m(2, 0), h = m(2, 1), i = m(2, 2);
  const double det = m.determinant();
  return Mat3F64::from_rows({(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                             (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                             (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det});
}

inline bool all_finite(const Mat3F64& m) {
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r)
      if (!std::isfinite(m(r, c))) return false;
  return true;
}

// Sampson distance of the correspondence (x1, y1) <-> (x2, y2) to the
// epipolar geometry of f: e² over the four-term gradient norm, or e² alone
// when that norm is at most 1e-12.
inline double sampson_distance(const Mat3F64& f, double x1, double y1, double x2, double y2) {
  const double a0 = f(0, 0) * x1 + f(0, 1) * y1 + f(0, 2);
  const double a1 = f(1, 0) * x1 + f(1, 1) * y1 + f(1, 2);
  const double a2 = f(2, 0) * x1 + f(2, 1) * y1 + f(2, 2);
  const double b0 = f(0, 0) * x2 + f(1, 0) * y2 + f(2, 0);
  const double b1 = f(0, 1) * x2 + f(1, 1) * y2 + f(2, 1);
  const double e = x2 * a0 + y2 * a1 + a2;
  const double den = a0 * a0 + a1 * a1 + b0 * b0 + b1 * b1;
  return den > 1e-12 ? e * e / den : e * e;
}

// Squared one-sided transfer error of (x, y) -> (u, v) under h, or +inf when
// the mapped point's third coordinate has magnitude below 1e-12.
inline double transfer_error(const Mat3F64& h, double x, double y, double u, double v) {
  const double w = h(2, 0) * x + h(2, 1) * y + h(2, 2);
  if (std::abs(w) < 1e-12) return std::numeric_limits<double>::infinity();
  const double px = (h(0, 0) * x + h(0, 1) * y + h(0, 2)) / w;
  const double py = (h(1, 0) * x + h(1, 1) * y + h(1, 2)) / w;
  return (px - u) * (px - u) + (py - v) * (py - v);
}

}  // namespace mivra::g3d
