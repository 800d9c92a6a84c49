/*
 * Stacks two linear equations per view, each of the form coordinate times depth row minus
 * coordinate row, and solves them by SVD.
 */
#include "mivra/3d/pose/triangulation.hpp"

#include <Eigen/Dense>
#include <cmath>

namespace mivra::g3d {

std::optional<algebra::Vec3F64> triangulate_point_linear(const algebra::Mat3F64& r, const algebra::Vec3F64& t,
                                                         const algebra::Vec2F64& x1, const algebra::Vec2F64& x2) {
  Eigen::Matrix4d a;
  a << -1, 0, x1.x, 0,  //
      0, -1, x1.y, 0,   //
      x2.x * r(2, 0) - r(0, 0), x2.x * r(2, 1) - r(0, 1), x2.x * r(2, 2) - r(0, 2), x2.x * t.z - t.x,  //
      x2.y * r(2, 0) - r(1, 0), x2.y * r(2, 1) - r(1, 1), x2.y * r(2, 2) - r(1, 2), x2.y * t.z - t.y;
  if (!a.allFinite()) return std::nullopt;
  Eigen::JacobiSVD<Eigen::Matrix4d> svd(a, Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  // Eigen sorts singular values in decreasing order, so the last column belongs to the smallest.
  const Eigen::Vector4d x = svd.matrixV().col(3);
  // x has unit length, which gives the fixed bound its meaning; the negated test also rejects NaN.
  if (!(std::fabs(x(3)) >= 1e-12)) return std::nullopt;
  return algebra::Vec3F64{x(0) / x(3), x(1) / x(3), x(2) / x(3)};
}

}  // namespace mivra::g3d
