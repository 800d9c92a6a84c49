/*
 * Fits a plane-to-plane homography to point pairs and splits one into candidate poses.
 * homography_dlt normalises both point sets, sums their constraints into a 9×9 normal matrix,
 * takes the eigenvector of its smallest eigenvalue and undoes the normalisation with the two
 * transforms. decompose_homography strips the intrinsics and builds its candidates from the
 * singular values and vectors of what remains, leaving them unranked.
 */
#include "mivra/3d/pose/homography.hpp"

#include <Eigen/Eigenvalues>
#include <cmath>

#include "mivra/algebra/svd3.hpp"

namespace mivra::g3d {

std::pair<std::vector<Vec2F64>, Mat3F64> normalize_points(std::span<const Vec2F64> points, double min_mean_distance) {
  const double n = static_cast<double>(points.size());
  double sx = 0.0, sy = 0.0;
  for (const auto& p : points) {
    sx += p.x;
    sy += p.y;
  }
  const double cx = sx / n, cy = sy / n;
  double sd = 0.0;
  for (const auto& p : points) sd += std::sqrt((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy));
  const double mean = sd / n;
  // The comparison is strict, so with a floor of 0 coincident points (mean 0) take s = 1 instead
  // of dividing by zero. Example: (0, 0) and (2, 0) have centroid (1, 0) and mean distance 1, so s
  // = √2 and they become (-√2, 0) and (√2, 0).
  const double s = mean > min_mean_distance ? std::sqrt(2.0) / mean : 1.0;
  std::vector<Vec2F64> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({s * (p.x - cx), s * (p.y - cy)});
  return {std::move(out), Mat3F64::from_rows({s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1})};
}

std::pair<std::vector<Vec2F64>, Mat3F64> hartley_normalize(std::span<const Vec2F64> points) {
  return normalize_points(points, 1e-12);
}

std::expected<Mat3F64, HomographyError> homography_dlt(std::span<const Vec2F64> src, std::span<const Vec2F64> dst) {
  if (src.size() < 4 || src.size() != dst.size()) return std::unexpected(HomographyError::insufficient(4));
  const auto [ns, t1] = hartley_normalize(src);
  const auto [nd, t2] = hartley_normalize(dst);

  Eigen::Matrix<double, 9, 9> n = Eigen::Matrix<double, 9, 9>::Zero();
  for (std::size_t i = 0; i < ns.size(); ++i) {
    const double x = ns[i].x, y = ns[i].y, xp = nd[i].x, yp = nd[i].y;
    const double a[9] = {x, y, 1, 0, 0, 0, -xp * x, -xp * y, -xp};
    const double b[9] = {0, 0, 0, x, y, 1, -yp * x, -yp * y, -yp};
    for (int r = 0; r < 9; ++r) {
      for (int c = r; c < 9; ++c) n(r, c) += a[r] * a[c] + b[r] * b[c];
    }
  }
  // SelfAdjointEigenSolver reads the lower triangle, and the loop above filled only the upper one;
  // without this copy the solver would see just the diagonal.
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < r; ++c) n(r, c) = n(c, r);

  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>> eig(n);
  const auto& vals = eig.eigenvalues();
  int best = 0;
  for (int i = 1; i < 9; ++i) {
    if (vals(i) < vals(best)) best = i;
  }
  const auto h = eig.eigenvectors().col(best);
  const Mat3F64 hn = Mat3F64::from_rows({h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8)});
  // hn maps normalised src to normalised dst, so t1 is applied first and the inverse of t2 last.
  Mat3F64 hm = inverse_adjugate(t2) * hn * t1;
  const double h22 = hm(2, 2);
  if (h22 == 0.0) return std::unexpected(HomographyError::determinant_too_small());
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) hm(r, c) /= h22;
  const double det = hm.determinant();
  // The negated >= also rejects a NaN determinant, which a plain < 1e-8 would let through.
  if (!all_finite(hm) || !(std::abs(det) >= 1e-8)) return std::unexpected(HomographyError::determinant_too_small());
  return hm;
}

std::vector<Pose3d> decompose_homography(const Mat3F64& h, const Mat3F64& k1, const Mat3F64& k2) {
  std::vector<Pose3d> out;
  const Mat3F64 hc = inverse_adjugate(k2) * h * k1;
  const auto [u, s, v] = algebra::svd3(hc);
  const double d1 = s(0, 0), d2 = s(1, 1), d3 = s(2, 2);
  // Past this test d1 > d2 > d3, so den and d1 - d3, both divisors below, are not zero.
  if (d1 / d2 < 1.00001 || d2 / d3 < 1.00001) return out;
  // This is +1 or -1 and cancels a reflection in u or v, so that each ur * vt * sign has
  // determinant +1.
  const double sign = u.determinant() * v.determinant();
  const double den = d1 * d1 - d3 * d3;
  const double x1 = std::sqrt((d1 * d1 - d2 * d2) / den);
  const double x3 = std::sqrt((d2 * d2 - d3 * d3) / den);
  const double q = std::sqrt((d1 * d1 - d2 * d2) * (d2 * d2 - d3 * d3));
  const Vec3F64 u1 = u.cols[0], u2 = u.cols[1], u3 = u.cols[2];
  const Mat3F64 vt = v.transpose();
  constexpr double kSigns[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

  const auto append = [&](const Mat3F64& ur, const Vec3F64& tl) {
    const Vec3F64 t = u * tl;
    const double len = t.norm();
    if (len > 1e-12) out.push_back({ur * vt * sign, t * (1.0 / len)});
  };
  // d' > 0.
  for (const auto& e : kSigns) {
    const double ee = e[0] * e[1];
    // Singular values (3, 2, 1) give q = √15, |sin_t| = 0.484 and cos_t = 7/8, whose squares sum
    // to 1.
    const double sin_t = ee * q / (d2 * (d1 + d3));
    const double cos_t = (d2 * d2 + d1 * d3) / (d2 * (d1 + d3));
    Mat3F64 ur;
    ur.cols[0] = u1 * cos_t + u3 * sin_t;
    ur.cols[1] = u2;
    ur.cols[2] = u3 * cos_t - u1 * sin_t;
    append(ur, Vec3F64{(d1 - d3) * e[0] * x1, 0.0, (d1 - d3) * (-e[1] * x3)});
  }
  // d' < 0.
  for (const auto& e : kSigns) {
    const double ee = e[0] * e[1];
    const double sin_p = ee * q / (d2 * (d1 - d3));
    const double cos_p = (d1 * d3 - d2 * d2) / (d2 * (d1 - d3));
    Mat3F64 ur;
    ur.cols[0] = u1 * cos_p + u3 * sin_p;
    ur.cols[1] = -u2;
    ur.cols[2] = u1 * sin_p - u3 * cos_p;
    append(ur, Vec3F64{(d1 + d3) * e[0] * x1, 0.0, (d1 + d3) * e[1] * x3});
  }
  return out;
}

}  // namespace mivra::g3d
