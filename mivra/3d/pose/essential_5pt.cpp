#include "mivra/3d/pose/essential_5pt.hpp"

#include <Eigen/SVD>
#include <cmath>
#include <algorithm>
#include <limits>
#include <utility>

#include "mivra/3d/pose/poly3d.hpp"

namespace mivra::g3d {
namespace {

using Mat10 = std::array<std::array<double, 10>, 10>;

// Smallest usable elimination pivot, relative to the constraint matrix's
// largest entry.
constexpr double kMinPivot = 1e-12;
// A chart whose smallest relative pivot is below this is near-singular; the
// solver then also tries other charts.
constexpr double kWellConditioned = 1e-6;

double sign_of(double v) { return v < 0.0 ? -1.0 : 1.0; }

// Householder reduction to upper Hessenberg form, column by column.
void hessenberg(Mat10& h) {
  for (int k = 0; k < 8; ++k) {
    double s = 0.0;
    for (int i = k + 2; i < 10; ++i) s += h[i][k] * h[i][k];
    if (s < 1e-28) continue;
    const double a = h[k + 1][k];
    const double alpha = a + sign_of(a) * std::sqrt(a * a + s);
    double v[10] = {};
    v[k + 1] = 1.0;
    for (int i = k + 2; i < 10; ++i) v[i] = h[i][k] / alpha;
    const double beta = 2.0 * alpha * alpha / (s + alpha * alpha);
    // H <- (I - beta v vᵀ) H
    for (int c = 0; c < 10; ++c) {
      double dot = 0.0;
      for (int i = k + 1; i < 10; ++i) dot += v[i] * h[i][c];
      dot *= beta;
      for (int i = k + 1; i < 10; ++i) h[i][c] -= dot * v[i];
    }
    // H <- H (I - beta v vᵀ)
    for (int r = 0; r < 10; ++r) {
      double dot = 0.0;
      for (int i = k + 1; i < 10; ++i) dot += h[r][i] * v[i];
      dot *= beta;
      for (int i = k + 1; i < 10; ++i) h[r][i] -= dot * v[i];
    }
  }
}

// Eigenvalues of the trailing 2×2 block [[a, b], [c, d]], appended in order.
void push_2x2(double a, double b, double c, double d, std::vector<std::pair<double, double>>& out) {
  const double s = a + d;
  const double q = b * c - a * d + s * s / 4.0;
  if (q >= 0.0) {
    out.emplace_back(s / 2.0 + std::sqrt(q), 0.0);
    out.emplace_back(s / 2.0 - std::sqrt(q), 0.0);
  } else {
    out.emplace_back(s / 2.0, std::sqrt(-q));
    out.emplace_back(s / 2.0, -std::sqrt(-q));
  }
}

// Shifted QR on the Hessenberg matrix; eigenvalues in deflation order.
std::vector<std::pair<double, double>> qr_eigenvalues(Mat10 h) {
  std::vector<std::pair<double, double>> eig;
  int n = 10;
  int steps = 0;
  bool capped = false;
  while (true) {
    if (n == 1) {
      eig.emplace_back(h[0][0], 0.0);
      return eig;
    }
    if (n == 0) return eig;
    int l = 0;
    for (int k = n - 1; k >= 1; --k) {
      const double scale = std::max(std::abs(h[k - 1][k - 1]) + std::abs(h[k][k]), 1e-300);
      if (std::abs(h[k][k - 1]) <= 1e-13 * scale) {
        l = k;
        break;
      }
    }
    if (l == n - 1) {
      eig.emplace_back(h[n - 1][n - 1], 0.0);
      n -= 1;
      if (steps > 499) {
        capped = true;
        break;
      }
      continue;
    }
    if (l == n - 2) {
      push_2x2(h[n - 2][n - 2], h[n - 2][n - 1], h[n - 1][n - 2], h[n - 1][n - 1], eig);
      n -= 2;
      if (steps > 499) {
        capped = true;
        break;
      }
      continue;
    }
    // One shifted QR step on the leading n×n block.
    const int m = n - 1;
    const double delta = (h[m - 1][m - 1] - h[m][m]) / 2.0;
    const double p = h[m][m - 1] * h[m - 1][m];
    const double disc = delta * delta + p;
    double mu;
    if (disc >= 0.0) {
      const double t = delta + sign_of(delta) * std::sqrt(disc);
      mu = std::abs(t) < 1e-300 ? h[m][m] : h[m][m] - p / t;
    } else {
      mu = h[m][m] - delta;
    }
    for (int i = 0; i < n; ++i) h[i][i] -= mu;
    double cs[10], sn[10];
    for (int k = 0; k + 1 < n; ++k) {
      const double a = h[k][k], b = h[k + 1][k];
      const double r = std::sqrt(a * a + b * b);
      if (r < 1e-300) {
        cs[k] = 1.0;
        sn[k] = 0.0;
      } else {
        cs[k] = a / r;
        sn[k] = b / r;
      }
      for (int c = 0; c < n; ++c) {
        const double u = h[k][c], w = h[k + 1][c];
        h[k][c] = cs[k] * u + sn[k] * w;
        h[k + 1][c] = -sn[k] * u + cs[k] * w;
      }
    }
    for (int k = 0; k + 1 < n; ++k) {
      for (int r = 0; r < n; ++r) {
        const double u = h[r][k], w = h[r][k + 1];
        h[r][k] = cs[k] * u + sn[k] * w;
        h[r][k + 1] = -sn[k] * u + cs[k] * w;
      }
    }
    for (int i = 0; i < n; ++i) h[i][i] += mu;
    ++steps;
    if (steps >= 500) {
      capped = true;
      break;
    }
  }
  if (capped && n > 0) {
    int r = n;
    while (r >= 2) {
      push_2x2(h[r - 2][r - 2], h[r - 2][r - 1], h[r - 1][r - 2], h[r - 1][r - 1], eig);
      r -= 2;
    }
    if (r == 1) eig.emplace_back(h[0][0], 0.0);
  }
  return eig;
}

}  // namespace

std::optional<std::array<std::array<double, 9>, 4>> null_space_5x9(std::span<const Point2, 5> x1,
                                                                   std::span<const Point2, 5> x2) {
  // Dynamic storage: Eigen's SVD of fixed-size wide matrices trips GCC's
  // uninitialised-read analysis (the fixed-maximum variant really does read
  // unwritten lanes in EPnP's solves).
  Eigen::MatrixXd a(5, 9);
  for (int i = 0; i < 5; ++i) {
    const double u1 = x1[i][0], v1 = x1[i][1], u2 = x2[i][0], v2 = x2[i][1];
    a.row(i) << u2 * u1, u2 * v1, u2, v2 * u1, v2 * v1, v2, u1, v1, 1.0;
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
  const auto& sv = svd.singularValues();
  if (!(sv(4) / std::max(sv(0), 1e-30) >= 1e-8)) return std::nullopt;
  std::array<std::array<double, 9>, 4> basis;
  const auto& v = svd.matrixV();
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 9; ++i) basis[k][i] = v(i, 5 + k);
  }
  return basis;
}

namespace {

using NullBasis = std::array<std::array<double, 9>, 4>;

// The ten cubic constraints of E(x, y, z) = x·N0 + y·N1 + z·N2 + N3 after
// Gauss–Jordan elimination of their cubic columns, and the smallest pivot of
// that elimination relative to the largest entry of the constraint matrix
// (0 when a pivot column has no usable entry).
struct Reduced {
  double m[10][20]{};
  double pivot = 0.0;
};

Reduced reduce_constraints(const NullBasis& nb) {
  // E(x, y, z) = x·N0 + y·N1 + z·N2 + N3, entry by entry in row order.
  Poly3D e[9];
  for (int k = 0; k < 9; ++k) {
    e[k].c[0] = nb[3][k];
    e[k].c[1] = nb[0][k];
    e[k].c[2] = nb[1][k];
    e[k].c[3] = nb[2][k];
  }
  const auto at = [&](int r, int c) -> const Poly3D& { return e[3 * r + c]; };

  // Trace constraints: (E·Eᵀ − ½·tr(E·Eᵀ)·I)·E = 0.
  Poly3D p[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Poly3D s;
      for (int k = 0; k < 3; ++k) s = s + Poly3D::mul(at(i, k), at(j, k));
      p[i][j] = s;
    }
  }
  const Poly3D h = 0.5 * (p[0][0] + p[1][1] + p[2][2]);
  for (int i = 0; i < 3; ++i) p[i][i] = p[i][i] - h;
  Poly3D cons[10];
  for (int i = 0; i < 3; ++i) {
    for (int t = 0; t < 3; ++t) {
      Poly3D s;
      for (int j = 0; j < 3; ++j) s = s + Poly3D::mul(p[i][j], at(j, t));
      cons[1 + 3 * i + t] = s;
    }
  }
  // Determinant constraint.
  const Poly3D c0 = Poly3D::mul(e[4], e[8]) - Poly3D::mul(e[5], e[7]);
  const Poly3D c1 = Poly3D::mul(e[3], e[8]) - Poly3D::mul(e[5], e[6]);
  const Poly3D c2 = Poly3D::mul(e[3], e[7]) - Poly3D::mul(e[4], e[6]);
  cons[0] = Poly3D::mul(e[0], c0) - Poly3D::mul(e[1], c1) + Poly3D::mul(e[2], c2);

  Reduced red;
  auto& m = red.m;
  double scale = 0.0;
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 20; ++c) {
      m[r][c] = cons[r].c[c];
      scale = std::max(scale, std::abs(m[r][c]));
    }
  }
  if (!(scale > 0.0) || !std::isfinite(scale)) return red;
  // Gauss–Jordan on the cubic columns with partial pivoting; a pivot is
  // judged against the matrix's own scale, not an absolute cutoff.
  double smallest = std::numeric_limits<double>::infinity();
  for (int j = 0; j < 10; ++j) {
    const int col = 10 + j;
    int piv = j;
    double best = std::abs(m[j][col]);
    for (int r = j + 1; r < 10; ++r) {
      if (std::abs(m[r][col]) > best) {
        best = std::abs(m[r][col]);
        piv = r;
      }
    }
    smallest = std::min(smallest, best / scale);
    if (!(best / scale >= kMinPivot)) {
      red.pivot = 0.0;
      return red;
    }
    if (piv != j) {
      for (int c = 0; c < 20; ++c) std::swap(m[piv][c], m[j][c]);
    }
    const double d = m[j][col];
    for (int c = 0; c < 20; ++c) m[j][c] /= d;
    for (int r = 0; r < 10; ++r) {
      if (r == j) continue;
      const double f = m[r][col];
      if (f == 0.0) continue;
      for (int c = 0; c < 20; ++c) m[r][c] -= f * m[j][c];
    }
  }
  red.pivot = smallest;
  return red;
}

// The basis mixed by the orthogonal reflection I − 2·v·vᵀ/|v|²: the same null
// space in another affine chart (N3 is the point the chart is centred on).
NullBasis reflect_basis(const NullBasis& nb, const std::array<double, 4>& v) {
  double vv = 0.0;
  for (double c : v) vv += c * c;
  NullBasis out{};
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) {
      const double q = (a == b ? 1.0 : 0.0) - 2.0 * v[a] * v[b] / vv;
      for (int k = 0; k < 9; ++k) out[a][k] += q * nb[b][k];
    }
  }
  return out;
}

}  // namespace

std::vector<RowMat3> essential_5pt_rows(std::span<const Point2, 5> x1, std::span<const Point2, 5> x2) {
  std::vector<RowMat3> out;
  const auto basis = null_space_5x9(x1, x2);
  if (!basis) return out;

  // The chart E = x·N0 + y·N1 + z·N2 + N3 misses every essential matrix
  // orthogonal to N3. The SVD returns a basis aligned with the structure of
  // the data, and structured samples (sideways motion, rotation about the
  // optical axis) put the true E exactly there: the cubic block is then
  // singular. The solver therefore works in a chart centred on a fixed generic
  // mix of the basis, and only when that eliminates badly also tries the plain
  // chart and a second mix, keeping the best-conditioned one.
  constexpr std::array<double, 4> kMixes[2] = {{1.0, -0.618, 0.414, 0.732}, {0.3, 0.9, -0.5, 1.0}};
  NullBasis nb = reflect_basis(*basis, kMixes[0]);
  Reduced red = reduce_constraints(nb);
  if (red.pivot < kWellConditioned) {
    const NullBasis alternatives[2] = {*basis, reflect_basis(*basis, kMixes[1])};
    for (const NullBasis& alt : alternatives) {
      const Reduced r = reduce_constraints(alt);
      if (r.pivot > red.pivot) {
        red = r;
        nb = alt;
      }
    }
  }
  if (red.pivot == 0.0) return out;
  const auto& m = red.m;

  // Action matrix of multiplication by z on (1, x, y, z, x², xy, xz, y², yz, z²).
  Mat10 action{};
  action[0][3] = 1.0;
  action[1][6] = 1.0;
  action[2][8] = 1.0;
  action[3][9] = 1.0;
  constexpr int kRows[6] = {2, 4, 5, 7, 8, 9};
  for (int i = 0; i < 6; ++i) {
    for (int c = 0; c < 10; ++c) action[4 + i][c] = -m[kRows[i]][c];
  }
  Mat10 hess = action;
  hessenberg(hess);
  const auto eig = qr_eigenvalues(hess);

  for (const auto& [re, im] : eig) {
    if (!(std::abs(im) < (std::abs(re) + 1.0) * 1e-8)) continue;
    const double z = re;
    // Rows 1..9 of (A − z·I) in the unknowns b1..b9 with b0 = 1.
    double g[9][10];
    for (int r = 0; r < 9; ++r) {
      for (int c = 0; c < 9; ++c) g[r][c] = action[r + 1][c + 1] - (r == c ? z : 0.0);
      g[r][9] = -action[r + 1][0];
    }
    bool ok = true;
    for (int j = 0; j < 9 && ok; ++j) {
      int piv = j;
      double best = std::abs(g[j][j]);
      for (int r = j + 1; r < 9; ++r) {
        if (std::abs(g[r][j]) > best) {
          best = std::abs(g[r][j]);
          piv = r;
        }
      }
      if (!(best >= 1e-12)) {
        ok = false;
        break;
      }
      if (piv != j) {
        for (int c = 0; c < 10; ++c) std::swap(g[piv][c], g[j][c]);
      }
      for (int r = j + 1; r < 9; ++r) {
        const double f = g[r][j] / g[j][j];
        for (int c = j; c < 10; ++c) g[r][c] -= f * g[j][c];
      }
    }
    if (!ok) continue;
    double b[9];
    for (int j = 8; j >= 0; --j) {
      double s = g[j][9];
      for (int c = j + 1; c < 9; ++c) s -= g[j][c] * b[c];
      b[j] = s / g[j][j];
    }
    const double x = b[0], y = b[1];
    RowMat3 em;
    for (int k = 0; k < 9; ++k) em[k] = x * nb[0][k] + y * nb[1][k] + z * nb[2][k] + nb[3][k];
    out.push_back(em);
  }
  return out;
}

}  // namespace mivra::g3d
