#include "mivra/3d/pose/fundamental.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <array>
#include <cmath>

#include "mivra/3d/pose/homography.hpp"
#include "mivra/algebra/svd3.hpp"

namespace mivra::g3d {
namespace {

using Vec9 = std::array<double, 9>;

Vec9 constraint(const Vec2F64& p1, const Vec2F64& p2) {
  return {p2.x * p1.x, p2.x * p1.y, p2.x, p2.y * p1.x, p2.y * p1.y, p2.y, p1.x, p1.y, 1.0};
}

// Exactly eight constraints: Householder steps k = 0..7 on the 9×8 matrix
// whose columns are the constraints; Q·e9 is orthogonal to all of them.
Vec9 null_vector_eight(const std::array<Vec9, 8>& cols_in) {
  std::array<Vec9, 8> cols = cols_in;
  std::array<Vec9, 8> vs{};
  std::array<double, 8> betas{};  // 0: no reflection
  for (int k = 0; k < 8; ++k) {
    double nx2 = 0.0;
    for (int i = k; i < 9; ++i) nx2 += cols[k][i] * cols[k][i];
    const double nx = std::sqrt(nx2);
    if (nx < 1e-14) continue;
    const double x0 = cols[k][k];
    const double alpha = x0 >= 0.0 ? -nx : nx;
    const double vtv = 2.0 * nx * (nx + std::abs(x0));
    if (vtv < 1e-28) continue;
    Vec9 v{};
    for (int i = k; i < 9; ++i) v[i] = cols[k][i];
    v[k] -= alpha;
    vs[k] = v;
    betas[k] = 2.0 / vtv;
    for (int j = k; j < 8; ++j) {
      double dot = 0.0;
      for (int i = k; i < 9; ++i) dot += v[i] * cols[j][i];
      dot *= betas[k];
      for (int i = k; i < 9; ++i) cols[j][i] -= dot * v[i];
    }
  }
  Vec9 f{};
  f[8] = 1.0;
  for (int k = 7; k >= 0; --k) {
    if (betas[k] == 0.0) continue;
    double dot = 0.0;
    for (int i = k; i < 9; ++i) dot += vs[k][i] * f[i];
    dot *= betas[k];
    for (int i = k; i < 9; ++i) f[i] -= dot * vs[k][i];
  }
  return f;
}

// Least-squares null vector of up to 64 constraints: the right singular
// vector of the smallest singular value.
Vec9 null_vector_few(const std::vector<Vec9>& rows) {
  Eigen::Matrix<double, Eigen::Dynamic, 9, 0, 64, 9> a(rows.size(), 9);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int c = 0; c < 9; ++c) a(static_cast<Eigen::Index>(i), c) = rows[i][c];
  Eigen::JacobiSVD<decltype(a)> svd(a, Eigen::ComputeFullV);
  Vec9 f;
  for (int c = 0; c < 9; ++c) f[c] = svd.matrixV()(c, 8);
  return f;
}

// Many constraints: the eigenvector of the smallest eigenvalue of the normal
// matrix N = Σ a·aᵀ, accumulated in one pass, by a direct symmetric
// eigensolver. Forming N squares the condition number, but on Hartley-
// normalised points the result still matches the singular vector of the full
// constraint matrix to about 1e-10, at a fraction of its cost.
Vec9 null_vector_many(const std::vector<Vec9>& rows) {
  Eigen::Matrix<double, 9, 9> n = Eigen::Matrix<double, 9, 9>::Zero();
  for (const auto& a : rows)
    for (int c = 0; c < 9; ++c)
      for (int r = c; r < 9; ++r) n(r, c) += a[r] * a[c];
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>> eig(n);  // reads the lower triangle
  Vec9 f;
  for (int c = 0; c < 9; ++c) f[c] = eig.eigenvectors()(c, 0);
  return f;
}

}  // namespace

std::pair<std::vector<Vec2F64>, Mat3F64> normalize_points_2d(std::span<const Vec2F64> points) {
  return normalize_points(points, 0.0);
}

std::expected<Mat3F64, FundamentalError> fundamental_8point(std::span<const Vec2F64> x1,
                                                            std::span<const Vec2F64> x2) {
  if (x1.size() < 8 || x1.size() != x2.size()) {
    return std::unexpected(FundamentalError::insufficient());
  }
  const auto [n1, t1] = normalize_points_2d(x1);
  const auto [n2, t2] = normalize_points_2d(x2);
  Vec9 f;
  if (n1.size() == 8) {
    std::array<Vec9, 8> cols;
    for (int i = 0; i < 8; ++i) cols[i] = constraint(n1[i], n2[i]);
    f = null_vector_eight(cols);
  } else {
    std::vector<Vec9> rows(n1.size());
    for (std::size_t i = 0; i < n1.size(); ++i) rows[i] = constraint(n1[i], n2[i]);
    f = n1.size() <= 64 ? null_vector_few(rows) : null_vector_many(rows);
  }
  const Mat3F64 fh = Mat3F64::from_rows(f);
  const auto [u, s, v] = algebra::svd3(fh);
  Mat3F64 d;
  d(0, 0) = s(0, 0);
  d(1, 1) = s(1, 1);
  const Mat3F64 fr = u * d * v.transpose();
  return t2.transpose() * fr * t1;
}

Mat3F64 essential_from_fundamental(const Mat3F64& f, const Mat3F64& k1, const Mat3F64& k2) {
  return k2.transpose() * f * k1;
}

}  // namespace mivra::g3d
