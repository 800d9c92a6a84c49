/*
 * Fits the rigid motion in closed form: centroids first, then the cross-covariance of the centred
 * points, its SVD, and a rotation whose sign is corrected before the translation is derived from
 * it.
 */
#include "mivra/algebra/umeyama.hpp"

#include <Eigen/Dense>

namespace mivra::algebra {

std::string UmeyamaError::message() const {
  switch (kind_) {
    case Kind::LengthMismatch: return "Source and destination arrays must have the same length";
    case Kind::SvdU: return "Failed to compute U in SVD";
    case Kind::SvdVt: return "Failed to compute V^T in SVD";
  }
  return {};
}

std::expected<std::pair<Mat3AF32, Vec3AF32>, UmeyamaError> umeyama(std::span<const Vec3AF32> src,
                                                                   std::span<const Vec3AF32> dst) {
  if (src.size() != dst.size()) return std::unexpected(UmeyamaError::length_mismatch());
  const float n = static_cast<float>(src.size());
  Vec3AF32 cs{}, cd{};
  for (std::size_t i = 0; i < src.size(); ++i) {
    cs = cs + src[i];
    cd = cd + dst[i];
  }
  cs = cs * (1.0f / n);
  cd = cd * (1.0f / n);
  Eigen::Matrix3f h = Eigen::Matrix3f::Zero();
  for (std::size_t i = 0; i < src.size(); ++i) {
    const Vec3AF32 d = dst[i] - cd, s = src[i] - cs;
    // Destination on the rows and source on the columns makes U V^T map source to destination;
    // swapping them would give the inverse rotation.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) h(r, c) += d[r] * s[c];
  }
  h *= 1.0f / n;
  Eigen::JacobiSVD<Eigen::Matrix3f> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::unexpected(UmeyamaError::svd_u());
  const Eigen::Matrix3f& u = svd.matrixU();
  const Eigen::Matrix3f& v = svd.matrixV();
  // Best proper rotation: flip the weakest axis when U V^T is a reflection.
  Eigen::Vector3f d(1.0f, 1.0f, (u * v.transpose()).determinant() < 0.0f ? -1.0f : 1.0f);
  const Eigen::Matrix3f r = u * d.asDiagonal() * v.transpose();
  Mat3AF32 rot;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) rot(i, j) = r(i, j);
  // This translation sends the source centroid exactly onto the destination centroid, so it needs
  // the final rotation.
  return std::pair{rot, cd - rot * cs};
}

}  // namespace mivra::algebra
