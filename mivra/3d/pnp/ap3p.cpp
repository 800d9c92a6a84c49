/*
 * Finds camera poses from three world points and their pixels by reducing the geometry to one
 * quartic in a cosine. solve_ap3p_multi turns pixels into unit rays, builds the coefficients, gets
 * the real roots from solve_deg4, polishes them and turns each usable one into a rotation and
 * translation. solve_deg4 takes its resolvent root from solve_deg3, or hands it the whole equation
 * when the leading coefficient is zero. Poses are checked in f64 before being narrowed to f32.
 */
#include "mivra/3d/pnp/ap3p.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "mivra/3d/pnp/refine.hpp"

namespace mivra::g3d {

using V3 = algebra::Vec3F64;
using M3 = algebra::Mat3F64;

// Dividing by a and substituting x = t - b/3 leaves t^3 + 3qt - 2r = 0, and the sign of q^3 + r^2
// picks the branch. For x^3 - 6x^2 + 11x - 6, q = -1/3, r = 0 and shift = -2, and the roots come
// out as 3, 1, 2.
CubicRoots solve_deg3(double a, double b, double c, double d) {
  CubicRoots out;
  if (a != 0.0) {
    b /= a;
    c /= a;
    d /= a;
    const double q = (3.0 * c - b * b) / 9.0;
    const double r = (9.0 * b * c - 27.0 * d - 2.0 * b * b * b) / 54.0;
    const double shift = b / 3.0;
    if (q != 0.0) {
      const double disc = q * q * q + r * r;
      if (disc <= 0.0) {
        // Rounding can push the ratio a hair outside [-1, 1] when two roots
        // coincide; acos would then give NaN.
        const double ratio = std::clamp(r / std::sqrt(-q * q * q), -1.0, 1.0);
        const double theta = std::acos(ratio);
        const double m = 2.0 * std::sqrt(-q);
        constexpr double pi = std::numbers::pi;
        // theta lies in [0, pi], so the slots hold the largest, the smallest and the middle root.
        // solve_deg4 reads slot 0, so reordering them changes its result.
        out.r = {m * std::cos(theta / 3.0) - shift, m * std::cos((theta + 2.0 * pi) / 3.0) - shift,
                 m * std::cos((theta + 4.0 * pi) / 3.0) - shift};
        out.count = 3;
      } else {
        // Taking |r| and restoring the sign afterwards avoids subtracting nearly equal numbers.
        // For x^3 + 3x - 4, q = 1 and r = 2 give s = 1.618 and g = 1.618 - 0.618 = 1.
        double s = std::cbrt(std::fabs(r) + std::sqrt(disc));
        if (r < 0) s = -s;
        const double g = s == 0.0 ? s : s - q / s;
        out.r[0] = g - shift;
        out.count = 1;
      }
    } else if (r == 0.0) {
      out.r = {-shift, -shift, -shift};
      out.count = 3;
    } else {
      out.r[0] = std::cbrt(2.0 * r) - shift;
      out.count = 1;
    }
    return out;
  }
  if (b != 0.0) {
    const double disc = c * c - 4.0 * b * d;
    if (disc < 0.0) return out;
    if (disc == 0.0) {
      // A double root fills two slots but counts once, unlike the triple root above, which counts
      // three times.
      out.r[0] = out.r[1] = -c / (2.0 * b);
      out.count = 1;
      return out;
    }
    const double sq = std::sqrt(disc);
    out.r[0] = (sq - c) / (2.0 * b);
    out.r[1] = (-c - sq) / (2.0 * b);
    out.count = 2;
    return out;
  }
  if (c == 0.0) return out;
  out.r[0] = -d / c;
  out.count = 1;
  return out;
}

QuarticRoots solve_deg4(double a, double b, double c, double d, double e) {
  QuarticRoots out;
  if (a == 0.0) {
    const CubicRoots c3 = solve_deg3(b, c, d, e);
    out.count = c3.count;
    out.r = {c3.r[0], c3.r[1], c3.r[2], 0.0};
    return out;
  }
  b /= a;
  c /= a;
  d /= a;
  e /= a;
  // A root y of this resolvent splits the quartic into two quadratics. For x^4 - 5x^2 + 4, y = 4
  // gives r = 3 and d2 = e2 = 1, hence the roots 2, 1, -1, -2.
  const CubicRoots res = solve_deg3(1.0, -c, b * d - 4.0 * e, 4.0 * c * e - d * d - b * b * e);
  if (res.count == 0) return out;
  const double y = res.r[0];
  const double r2 = b * b / 4.0 - c + y;
  if (r2 < 0.0) return out;
  const double r = std::sqrt(r2);
  double d2, e2;
  // The general branch divides by 4r, so a vanishing r needs the form built on y^2 - 4e.
  if (r < 1e-11) {
    const double t = y * y - 4.0 * e;
    if (t < 0.0) return out;
    d2 = 3.0 * b * b / 4.0 - 2.0 * c + 2.0 * std::sqrt(t);
    e2 = 3.0 * b * b / 4.0 - 2.0 * c - 2.0 * std::sqrt(t);
  } else {
    const double s = (4.0 * b * c - 8.0 * d - b * b * b) / (4.0 * r);
    d2 = 3.0 * b * b / 4.0 - r2 - 2.0 * c + s;
    e2 = 3.0 * b * b / 4.0 - r2 - 2.0 * c - s;
  }
  // d2 and e2 belong to one quadratic factor each; a negative value means that factor has no real
  // roots. NaN fails both tests, so count stays 0.
  if (d2 >= 0.0) {
    const double sd = std::sqrt(d2);
    out.r[0] = -b / 4.0 + r / 2.0 + sd / 2.0;
    out.r[1] = -b / 4.0 + r / 2.0 - sd / 2.0;
    if (e2 >= 0.0) {
      const double se = std::sqrt(e2);
      out.r[2] = -b / 4.0 - r / 2.0 + se / 2.0;
      out.r[3] = -b / 4.0 - r / 2.0 - se / 2.0;
      out.count = 4;
    } else {
      out.count = 2;
    }
  } else if (e2 >= 0.0) {
    const double se = std::sqrt(e2);
    out.r[0] = -b / 4.0 - r / 2.0 + se / 2.0;
    out.r[1] = -b / 4.0 - r / 2.0 - se / 2.0;
    out.count = 2;
  }
  return out;
}

namespace {

V3 normalized(V3 v) { return v * (1.0 / v.norm()); }

M3 from_columns(V3 a, V3 b, V3 c) {
  M3 m;
  m.cols = {a, b, c};
  return m;
}

// Rotation vector of an f32 rotation through its quaternion (w made >= 0).
Vec3AF32 rvec_of(const Mat3AF32& r) {
  auto q = quaternion_wxyz(r);
  if (q[0] < 0.0f)
    for (float& v : q) v = -v;
  const float n = std::sqrt(q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // The angle is 2 * atan2(n, w); for tiny n the factor tends to 2 / w, which avoids 0 / 0. A
  // quarter turn about z has w = z = 0.7071, so s = 2.2214 and the result is (0, 0, 1.5708).
  const float s = n > 1e-8f ? 2.0f * std::atan2(n, q[0]) / n : 2.0f / q[0];
  return {q[1] * s, q[2] * s, q[3] * s};
}

}  // namespace

std::expected<std::vector<PnPResult>, PnPError> solve_ap3p_multi(std::span<const Vec3AF32> world,
                                                                 std::span<const Vec2F32> image, const Mat3AF32& k) {
  if (world.size() != 3 || image.size() != 3) return std::unexpected(PnPError::count(3, world.size()));
  const double fx = k(0, 0), fy = k(1, 1), cx = k(0, 2), cy = k(1, 2);
  V3 bearing[3], p[3];
  for (int i = 0; i < 3; ++i) {
    bearing[i] = normalized({image[i].x * (1.0 / fx) - cx / fx, image[i].y * (1.0 / fy) - cy / fy, 1.0});
    p[i] = {world[i].x, world[i].y, world[i].z};
  }
  const V3 &b1 = bearing[0], &b2 = bearing[1], &b3 = bearing[2];
  const V3 &p1 = p[0], &p2 = p[1], &p3 = p[2];

  const double d12 = (p1 - p2).norm();
  // If p1 and p2 coincide this is 0 * infinity = NaN, which spreads to the coefficients;
  // solve_deg4 then finds no root and the call ends in the solver error.
  const V3 k1 = (p1 - p2) * (1.0 / d12);
  const V3 b12 = b1.cross(b2);
  const double nb12 = b12.norm();
  const V3 k3 = b12 * (1.0 / nb12);
  const V3 tz = b1.cross(k3);
  const V3 w1 = b1.cross(b3), w2 = b2.cross(b3);
  const V3 u1 = p1 - p3;
  const V3 u1k1 = u1.cross(k1);
  const double delta = u1k1.norm();
  const V3 nv = u1k1 * (1.0 / delta);
  const double k3b3 = k3.dot(b3);
  const double f11 = delta * k3b3;
  const double f13 = delta * k3.dot(w1);
  const double f15 = -u1.dot(k1) * k3b3;
  const double u2k1 = u1.dot(k1) - d12;
  const double f21 = delta * tz.dot(w2);
  const double f22 = delta * nb12 * k3b3;
  const double f23 = delta * k3.dot(w2);
  const double f24 = u2k1 * nb12 * k3b3;
  const double f25 = -u2k1 * tz.dot(w2);
  const double g1 = f13 * f22, g2 = f13 * f25 - f15 * f23, g3 = f11 * f23 - f13 * f21, g4 = -f13 * f24;
  const double g5 = f11 * f22, g6 = f11 * f25 - f15 * f21, g7 = -f15 * f24;

  // This is ct3^2 + st3^2 = 1 written out in x = ct1, using st1^2 = 1 - x^2 and the expressions
  // for m, ct3 and st3 further down. The g terms must keep the same meaning in both places.
  const double coef[5] = {g5 * g5 + g1 * g1 + g3 * g3, 2.0 * (g5 * g6 + g1 * g2 + g3 * g4),
                          g6 * g6 + 2.0 * g5 * g7 + g2 * g2 + g4 * g4 - g1 * g1 - g3 * g3,
                          2.0 * (g6 * g7 - g1 * g2 - g3 * g4), g7 * g7 - g2 * g2 - g4 * g4};
  QuarticRoots roots = solve_deg4(coef[0], coef[1], coef[2], coef[3], coef[4]);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < roots.count; ++i) {
      const double x = roots.r[i];
      const double f = (((coef[0] * x + coef[1]) * x + coef[2]) * x + coef[3]) * x + coef[4];
      const double df = ((4.0 * coef[0] * x + 3.0 * coef[1]) * x + 2.0 * coef[2]) * x + coef[3];
      if (std::fabs(df) > 2.220446049250313e-16) roots.r[i] = x - f / df;
    }
  }

  // Both frames are orthonormal and right-handed, one built on the world points and one on the
  // rays, so a * c13 * bt rotates camera to world and its transpose world to camera.
  const M3 a = from_columns(k1, nv, k1.cross(nv));
  const M3 bt = from_columns(b1, k3, tz).transpose();
  std::vector<std::pair<M3, V3>> poses;
  for (int i = 0; i < roots.count && poses.size() < 4; ++i) {
    const double ct1 = roots.r[i];
    if (std::fabs(ct1) > 1.0) continue;
    double st1 = std::sqrt(std::max(1.0 - ct1 * ct1, 0.0));
    // Matching the sign of k3b3 keeps st1 * delta / k3b3, the distance along b3 at which t places
    // p3, from going negative.
    if (k3b3 < 0) st1 = -st1;
    const double m = st1 / ((g5 * ct1 + g6) * ct1 + g7);
    const double ct3 = (g1 * ct1 + g2) * m, st3 = (g3 * ct1 + g4) * m;
    const M3 c13 = M3::from_rows({ct3, 0, -st3, st1 * st3, ct1, st1 * ct3, ct1 * st3, -st1, ct1 * ct3});
    const M3 rot = (a * c13 * bt).transpose();
    const V3 t = b3 * (st1 * (delta / k3b3)) - rot * p3;
    poses.emplace_back(rot, t);
  }
  if (poses.empty()) return std::unexpected(PnPError::solver("AP3P: no real solution found"));

  std::vector<PnPResult> out;
  out.reserve(4);
  for (const auto& [rot, t] : poses) {
    bool ok = true;
    for (const V3& pt : p) {
      const V3 xc = rot * pt + t;
      // Degenerate geometry can make m or delta / k3b3 infinite or NaN; such poses are dropped
      // here together with those behind the camera.
      if (!(std::isfinite(xc.x) && std::isfinite(xc.y) && std::isfinite(xc.z) && xc.z > 0)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    PnPResult r;
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) r.rotation(row, col) = static_cast<float>(rot(row, col));
    r.translation = {static_cast<float>(t.x), static_cast<float>(t.y), static_cast<float>(t.z)};
    r.rvec = rvec_of(r.rotation);
    out.push_back(r);
  }
  if (out.empty()) return std::unexpected(PnPError::no_valid_solution());
  return out;
}

}  // namespace mivra::g3d
