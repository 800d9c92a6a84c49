// AP3P: every camera pose consistent with three 3-D to 2-D correspondences,
// up to four (Ke and Roumeliotis 2017, "An Efficient Algebraic Solution to the
// Perspective-Three-Point Problem"), with its closed-form cubic and quartic
// root finders. f32 in and out, f64 inside (namespace mivra::g3d).
#pragma once

#include <array>
#include <expected>
#include <span>
#include <vector>

#include "mivra/3d/pnp/types.hpp"

namespace mivra::g3d {

// Real roots of a x^3 + b x^2 + c x + d (count, roots in their fixed order):
// the trigonometric branch gives three roots, Cardano one, and a = 0 falls
// back to the quadratic or the linear equation.
struct CubicRoots {
  int count = 0;
  std::array<double, 3> r{};
};
CubicRoots solve_deg3(double a, double b, double c, double d);

// Real roots of a x^4 + b x^3 + c x^2 + d x + e by Ferrari's method (a = 0:
// the cubic); count 0, 1, 2, 3 or 4.
struct QuarticRoots {
  int count = 0;
  std::array<double, 4> r{};
};
QuarticRoots solve_deg4(double a, double b, double c, double d, double e);

// The poses (one to four, in the solver's order) that put all three points in
// front of the camera. Errors: not exactly three correspondences, "AP3P: no
// real solution found", no candidate in front of the camera.
[[nodiscard]] std::expected<std::vector<PnPResult>, PnPError> solve_ap3p_multi(std::span<const Vec3AF32> world,
                                                                               std::span<const Vec2F32> image,
                                                                               const Mat3AF32& k);

}  // namespace mivra::g3d
