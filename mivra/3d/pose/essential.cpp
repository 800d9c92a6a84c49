/*
 * Projects a matrix onto the essential matrices and splits one into its pose candidates. Both
 * operations start from svd3_robust, and its empty result on failure is passed straight on to
 * their callers. Matrices cross into Eigen for the factorisation and products and are converted
 * back on return.
 */
#include "mivra/3d/pose/essential.hpp"

#include <Eigen/Dense>
#include <cmath>

#include "mivra/3d/pose/eigen_mat3.hpp"

namespace mivra::g3d {

std::optional<Svd3Robust> svd3_robust(const Mat3F64& m) {
  const Eigen::Matrix3d e = to_eigen(m);
  // JacobiSVD has no failure report of its own; a non-finite input is the
  // case where it cannot converge to meaningful factors.
  if (!e.allFinite()) return std::nullopt;
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(e, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  const auto& s = svd.singularValues();
  return Svd3Robust{from_eigen(svd.matrixU()), {s(0), s(1), s(2)}, from_eigen(svd.matrixV())};
}

std::optional<Mat3F64> enforce_essential_constraints(const Mat3F64& e) {
  const auto svd = svd3_robust(e);
  if (!svd) return std::nullopt;
  const Eigen::Matrix3d u = to_eigen(svd->u), v = to_eigen(svd->v);
  // The input's scale is dropped: singular values (4, 3, 0.1) become (1, 1, 0).
  return from_eigen(u * Eigen::Vector3d(1, 1, 0).asDiagonal() * v.transpose());
}

std::optional<std::array<std::pair<Mat3F64, Vec3F64>, 4>> decompose_essential(const Mat3F64& e) {
  const auto svd = svd3_robust(e);
  if (!svd) return std::nullopt;
  Eigen::Matrix3d u = to_eigen(svd->u), v = to_eigen(svd->v);
  // W has determinant 1, so U and V must too, or the products below could be reflections. Negating
  // a third column leaves U diag(1, 1, 0) V^T unchanged, because its weight there is 0.
  if (u.determinant() < 0) u.col(2) = -u.col(2);
  if (v.determinant() < 0) v.col(2) = -v.col(2);
  Eigen::Matrix3d w;
  w << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  const Mat3F64 ra = from_eigen(u * w * v.transpose());
  const Mat3F64 rb = from_eigen(u * w.transpose() * v.transpose());
  const Vec3F64 t{u(0, 2), u(1, 2), u(2, 2)};
  return std::array<std::pair<Mat3F64, Vec3F64>, 4>{
      {{ra, t}, {ra, -t}, {rb, t}, {rb, -t}}};
}

}  // namespace mivra::g3d
