/*
 * Estimates a camera pose from four or more point-to-pixel pairs by writing every world point as a
 * weighted mix of four control points and solving for those four in the camera frame. solve_epnp
 * takes the four weakest eigenvectors of the projection equations as a basis, and lstsq gives up
 * to three starting guesses for their weights. gauss_newton sharpens each guess until control
 * point distances match the world ones. A rigid fit then yields a pose per guess, the lowest
 * reprojection error wins, and refinement follows if requested.
 */
#include "mivra/3d/pnp/epnp.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "mivra/3d/pnp/refine.hpp"
#include "mivra/algebra/lie.hpp"
#include "mivra/algebra/svd3.hpp"
#include "mivra/algebra/umeyama.hpp"
#include "mivra/core/internal.hpp"

namespace mivra::g3d {
namespace {

// Row k of l, rho, diff and jac refers to the control points kPairs[k], so all of them depend on
// this one order.
constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// Key of the IEEE total order of an f32.
std::int32_t total_order_key(float v) {
  // For negative values the shift yields a mask that flips all bits but the sign, so larger
  // magnitudes sort lower: -0.0 becomes -1, just under the key 0 of +0.0. NaN gets a fixed place
  // too, which keeps the sort comparators below a valid ordering.
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Solves the n x n system a x = b (row-major) by LU with partial pivoting
// (first largest magnitude); false on an exactly zero pivot.
template <int N>
bool lu_solve(std::array<float, N * N> a, std::array<float, N> b, std::array<float, N>& x) {
  for (int c = 0; c < N; ++c) {
    int p = c;
    for (int r = c + 1; r < N; ++r)
      if (std::fabs(a[r * N + c]) > std::fabs(a[p * N + c])) p = r;
    if (p != c) {
      for (int j = 0; j < N; ++j) std::swap(a[c * N + j], a[p * N + j]);
      std::swap(b[c], b[p]);
    }
    if (a[c * N + c] == 0.0f) return false;
    for (int r = c + 1; r < N; ++r) {
      const float f = a[r * N + c] / a[c * N + c];
      for (int j = c; j < N; ++j) a[r * N + j] -= f * a[c * N + j];
      b[r] -= f * b[c];
    }
  }
  for (int r = N - 1; r >= 0; --r) {
    float acc = b[r];
    for (int j = r + 1; j < N; ++j) acc -= a[r * N + j] * x[j];
    x[r] = acc / a[r * N + r];
  }
  return true;
}

// Least squares L_sub b = rho by SVD, singular values <= eps dropped (M
// columns, fixed at compile time).
template <int M>
std::optional<std::vector<float>> lstsq(const std::vector<float>& a, const std::array<float, 6>& rho, float eps) {
  Eigen::Matrix<float, 6, M> mat;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < M; ++c) mat(r, c) = a[r * M + c];
  if (!mat.allFinite()) return std::nullopt;
  Eigen::JacobiSVD<Eigen::Matrix<float, 6, M>> svd(mat, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  const auto& s = svd.singularValues();
  Eigen::Map<const Eigen::Matrix<float, 6, 1>> b(rho.data());
  const Eigen::Matrix<float, 6, 1> utb_full = svd.matrixU().transpose() * b;
  Eigen::Matrix<float, M, 1> utb;
  // Zeroing the dropped directions gives the minimum-norm solution instead of dividing by a tiny
  // singular value.
  for (int i = 0; i < M; ++i) utb(i) = s(i) > eps ? utb_full(i) / s(i) : 0.0f;
  const Eigen::Matrix<float, M, 1> x = svd.matrixV() * utb;
  return std::vector<float>(x.data(), x.data() + M);
}

}  // namespace

// The result is row-major with 6 rows, the layout lstsq<M> indexes, so M there must equal the
// number of columns asked for here.
std::vector<float> l_submatrix(const LMatrix& l, std::span<const std::size_t> columns) {
  std::vector<float> out(6 * columns.size());
  for (std::size_t c : columns)
    if (c > 9) core::internal_failure("l_submatrix: column index above 9");
  for (int r = 0; r < 6; ++r)
    for (std::size_t j = 0; j < columns.size(); ++j) out[r * columns.size() + j] = l[r][columns[j]];
  return out;
}

// Each residual is |sum of beta_j * diff_j|^2 - rho, the error in one squared control point
// distance. At most six steps run; a step shorter than 1e-8 ends the loop early, and a zero pivot
// returns the weights reached so far.
std::array<float, 4> gauss_newton(const std::array<float, 4>& betas, std::span<const float, 48> kernel,
                                  const std::array<float, 6>& rho) {
  // Differences of the null-space vectors per pair: diff[k][j] = v_j[a] - v_j[b].
  Vec3AF32 diff[6][4];
  for (int k = 0; k < 6; ++k) {
    const int a = kPairs[k][0], b = kPairs[k][1];
    for (int j = 0; j < 4; ++j) {
      const float* col = kernel.data() + 12 * j;
      diff[k][j] = {col[3 * a] - col[3 * b], col[3 * a + 1] - col[3 * b + 1], col[3 * a + 2] - col[3 * b + 2]};
    }
  }
  std::array<float, 4> beta = betas;
  for (int iter = 0; iter < 6; ++iter) {
    float jac[6][4], res[6];
    for (int k = 0; k < 6; ++k) {
      Vec3AF32 d{};
      for (int j = 0; j < 4; ++j) d = d + diff[k][j] * beta[j];
      res[k] = d.dot(d) - rho[k];
      for (int j = 0; j < 4; ++j) jac[k][j] = 2.0f * d.dot(diff[k][j]);
    }
    std::array<float, 16> jtj{};
    std::array<float, 4> jtr{};
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) {
        float s = 0.0f;
        for (int k = 0; k < 6; ++k) s += jac[k][a] * jac[k][b];
        jtj[a * 4 + b] = s;
      }
      // A weight with an all-zero Jacobian column still gets a non-zero pivot, and its step is
      // then 0 instead of ending the iteration.
      jtj[a * 4 + a] += 1e-9f;
      float s = 0.0f;
      for (int k = 0; k < 6; ++k) s += jac[k][a] * res[k];
      jtr[a] = s;
    }
    std::array<float, 4> delta{};
    if (!lu_solve<4>(jtj, jtr, delta)) break;
    float n2 = 0.0f;
    for (int j = 0; j < 4; ++j) {
      beta[j] -= delta[j];
      n2 += delta[j] * delta[j];
    }
    if (std::sqrt(n2) < 1e-8f) break;
  }
  return beta;
}

std::expected<PnPResult, PnPError> solve_epnp(std::span<const Vec3AF32> world, std::span<const Vec2F32> image,
                                              const Mat3AF32& k, const std::optional<PolynomialDistortion>& distortion,
                                              const EPnPParams& params) {
  if (world.size() != image.size()) return std::unexpected(PnPError::length_mismatch(world.size(), image.size()));
  const std::size_t n = world.size();
  if (n < 4) return std::unexpected(PnPError::count(4, n));
  const PinholeF32 pin = PinholeF32::from(k);
  const float inv_n = 1.0f / static_cast<float>(n);

  // Control points: the centroid and the principal axes scaled by sqrt(sigma).
  Vec3AF32 c0{};
  for (const auto& p : world) c0 = c0 + p;
  c0 = c0 * inv_n;
  Mat3AF32 cov;
  for (const auto& p : world) {
    const Vec3AF32 d = p - c0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) cov(r, c) += d[r] * d[c];
  }
  cov = cov * inv_n;
  const auto pca = algebra::svd3(cov);
  std::array<std::pair<float, int>, 3> axes{};
  for (int j = 0; j < 3; ++j) axes[j] = {std::sqrt(pca.s(j, j)), j};
  std::stable_sort(axes.begin(), axes.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.first) > total_order_key(b.first);
  });
  std::array<Vec3AF32, 4> ctrl{};
  ctrl[0] = c0;
  // The index stored with each scale keeps it paired with its own axis after the sort. For world
  // points (2,0,0), (-2,0,0), (0,1,0), (0,-1,0) the covariance is diag(2, 0.5, 0), so the scales
  // are 1.414, 0.707 and 0, and the last control point falls on the centroid.
  for (int j = 0; j < 3; ++j) ctrl[j + 1] = c0 + pca.v.cols[axes[j].second] * axes[j].first;

  // Barycentric coordinates through B^-1 (or its pseudo-inverse).
  Mat3AF32 basis;
  for (int j = 0; j < 3; ++j) basis.cols[j] = ctrl[j + 1] - c0;
  Mat3AF32 binv;
  const float det = basis.determinant();
  if (std::fabs(det) > params.det_eps) {
    const Mat3AF32& b = basis;
    Mat3AF32 adj;
    adj(0, 0) = b(1, 1) * b(2, 2) - b(1, 2) * b(2, 1);
    adj(0, 1) = b(0, 2) * b(2, 1) - b(0, 1) * b(2, 2);
    adj(0, 2) = b(0, 1) * b(1, 2) - b(0, 2) * b(1, 1);
    adj(1, 0) = b(1, 2) * b(2, 0) - b(1, 0) * b(2, 2);
    adj(1, 1) = b(0, 0) * b(2, 2) - b(0, 2) * b(2, 0);
    adj(1, 2) = b(0, 2) * b(1, 0) - b(0, 0) * b(1, 2);
    adj(2, 0) = b(1, 0) * b(2, 1) - b(1, 1) * b(2, 0);
    adj(2, 1) = b(0, 1) * b(2, 0) - b(0, 0) * b(2, 1);
    adj(2, 2) = b(0, 0) * b(1, 1) - b(0, 1) * b(1, 0);
    binv = adj * (1.0f / det);
  } else {
    // A flat point set has no ordinary inverse. Inverting only the singular values above det_eps
    // gives the missing direction a coordinate of 0, which loses nothing because the points do not
    // extend that way.
    const auto sv = algebra::svd3(basis);
    Mat3AF32 sinv;
    for (int i = 0; i < 3; ++i) sinv(i, i) = sv.s(i, i) > params.det_eps ? 1.0f / sv.s(i, i) : 0.0f;
    binv = sv.v * sinv * sv.u.transpose();
  }
  std::vector<std::array<float, 4>> alphas(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3AF32 a = binv * (world[i] - c0);
    // The four weights sum to 1, so a rigid motion of the control points carries the point along
    // with the same weights. In the flat example above, (2,0,0) gets a.x = 2 / 1.414 = 1.414 if
    // that axis points along +x, and a first weight of -0.414.
    alphas[i] = {1.0f - a.x - a.y - a.z, a.x, a.y, a.z};
  }

  // M^T M accumulated row by row (rows of M have six non-zeros).
  Eigen::Matrix<float, 12, 12> mtm = Eigen::Matrix<float, 12, 12>::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    float row_u[12] = {}, row_v[12] = {};
    for (int j = 0; j < 4; ++j) {
      const float a = alphas[i][j];
      // Multiplying u = fx * X / Z + cx by Z gives fx * X + (cx - u) * Z = 0, and likewise for v.
      // With X and Z written as weighted sums of control points, each world point adds two
      // equations that are linear in the 12 unknown coordinates.
      row_u[3 * j] = a * pin.fx;
      row_u[3 * j + 2] = a * (pin.cx - image[i].x);
      row_v[3 * j + 1] = a * pin.fy;
      row_v[3 * j + 2] = a * (pin.cy - image[i].y);
    }
    for (int r = 0; r < 12; ++r) {
      if (row_u[r] == 0.0f && row_v[r] == 0.0f) continue;
      for (int c = 0; c < 12; ++c) mtm(r, c) += row_u[r] * row_u[c] + row_v[r] * row_v[c];
    }
  }
  // Planar (or collinear) world points give a principal scale of 0, so that
  // control point coincides with the centroid and no row of M constrains it:
  // its camera position would add a spurious three-dimensional null space that
  // starves the beta approximations. A rigid motion keeps coincident points
  // coincident, so tie it to the centroid's camera position instead.
  for (int j = 1; j < 4; ++j) {
    if (axes[j - 1].first != 0.0f) continue;
    for (int d = 0; d < 3; ++d) {
      const int a = 3 * j + d, b = d;
      // The four updates add fx^2 * (c_j - c_0)^2 per coordinate to the quadratic form; the focal
      // length puts this tie on the scale of the projection rows.
      const float w2 = pin.fx * pin.fx;
      mtm(a, a) += w2;
      mtm(b, b) += w2;
      mtm(a, b) -= w2;
      mtm(b, a) -= w2;
    }
  }
  if (!mtm.allFinite()) return std::unexpected(PnPError::solver("EPnP: non-finite linear system"));
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<float, 12, 12>> eig(mtm);
  if (eig.info() != Eigen::Success) return std::unexpected(PnPError::solver("EPnP: eigendecomposition failed"));
  std::array<std::pair<float, int>, 12> by_mag{};
  // Rounding can turn an eigenvalue near zero slightly negative, so the ranking goes by magnitude.
  // The four smallest supply the kernel, stored as four runs of 12 floats, with the x, y, z of
  // control point c at offset 3 * c.
  for (int i = 0; i < 12; ++i) by_mag[i] = {std::fabs(eig.eigenvalues()(i)), i};
  std::stable_sort(by_mag.begin(), by_mag.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.first) < total_order_key(b.first);
  });
  std::array<float, 48> kernel{};
  for (int j = 0; j < 4; ++j)
    for (int r = 0; r < 12; ++r) kernel[12 * j + r] = eig.eigenvectors()(r, by_mag[j].second);

  // L and rho.
  LMatrix l{};
  std::array<float, 6> rho{};
  for (int k6 = 0; k6 < 6; ++k6) {
    const int a = kPairs[k6][0], b = kPairs[k6][1];
    Vec3AF32 d[4];
    for (int j = 0; j < 4; ++j)
      d[j] = {kernel[12 * j + 3 * a] - kernel[12 * j + 3 * b], kernel[12 * j + 3 * a + 1] - kernel[12 * j + 3 * b + 1],
              kernel[12 * j + 3 * a + 2] - kernel[12 * j + 3 * b + 2]};
    // Coefficients of the squared distance |sum of beta_j * d[j]|^2, for the products 00, 01, 11,
    // 02, 12, 22, 03, 13, 23, 33 in that order. Cross products occur twice, hence the factor 2.
    // The column lists below depend on this order.
    l[k6] = {d[0].dot(d[0]),     2 * d[0].dot(d[1]), d[1].dot(d[1]),     2 * d[0].dot(d[2]), 2 * d[1].dot(d[2]),
             d[2].dot(d[2]),     2 * d[0].dot(d[3]), 2 * d[1].dot(d[3]), 2 * d[2].dot(d[3]), d[3].dot(d[3])};
    const Vec3AF32 w = ctrl[a] - ctrl[b];
    rho[k6] = w.dot(w);
  }

  // Beta approximations.
  std::vector<std::array<float, 4>> candidates;
  {
    // Six equations cannot fix ten products, so each guess keeps a subset. This one keeps the
    // products with beta 0: a solution (4, 2, -6, 0) gives s = 2 and the weights 2, 1, -3, 0.
    const std::size_t cols[] = {0, 1, 3, 6};
    if (auto b = lstsq<4>(l_submatrix(l, cols), rho, params.svd_eps)) {
      const float s = std::sqrt(std::fabs((*b)[0]));
      const float sg = (*b)[0] < 0 ? -1.0f : 1.0f;
      candidates.push_back({sg * s, sg * ((*b)[1] / s), sg * ((*b)[2] / s), sg * ((*b)[3] / s)});
    }
  }
  // Recovers two weights from their products 00, 01, 11. The second is never negative, so the
  // first carries the sign of the cross product: (4, -6, 9) gives -2 and 3. If the two squares
  // disagree in sign, the second weight becomes 0.
  auto first_two = [](const std::vector<float>& b) {
    float b1 = std::sqrt(std::fabs(b[0]));
    const bool same_sign = b[0] >= 0 ? b[2] >= 0 : b[2] <= 0;
    const float b2 = same_sign ? std::sqrt(std::fabs(b[2])) : 0.0f;
    if (b[1] < 0) b1 = -b1;
    return std::pair{b1, b2};
  };
  {
    const std::size_t cols[] = {0, 1, 2};
    if (auto b = lstsq<3>(l_submatrix(l, cols), rho, params.svd_eps)) {
      const auto [b1, b2] = first_two(*b);
      candidates.push_back({b1, b2, 0.0f, 0.0f});
    }
  }
  {
    const std::size_t cols[] = {0, 1, 2, 3, 4};
    if (auto b = lstsq<5>(l_submatrix(l, cols), rho, params.svd_eps)) {
      const auto [b1, b2] = first_two(*b);
      // Entry 3 is the product of weights 0 and 2, so dividing by the first leaves the third. The
      // fitted product 12 is not used.
      candidates.push_back({b1, b2, (*b)[3] / b1, 0.0f});
    }
  }

  Mat3AF32 best_r = Mat3AF32::identity();
  Vec3AF32 best_t{};
  float best_err = std::numeric_limits<float>::infinity();
  std::array<Vec3AF32, 4> cam{};
  for (const auto& cand : candidates) {
    const auto beta = gauss_newton(cand, kernel, rho);
    for (int c = 0; c < 4; ++c) {
      cam[c] = {};
      for (int j = 0; j < 4; ++j)
        cam[c] = cam[c] + Vec3AF32{kernel[12 * j + 3 * c], kernel[12 * j + 3 * c + 1], kernel[12 * j + 3 * c + 2]} *
                              beta[j];
    }
    float depth0 = 0.0f;
    // Eigenvectors have no preferred sign, so the control points may come out mirrored through the
    // camera centre. The depth of the first world point decides, and all four are negated together
    // to keep their shape.
    for (int j = 0; j < 4; ++j) depth0 += alphas[0][j] * cam[j].z;
    if (depth0 < 0.0f)
      for (auto& p : cam) p = -p;
    const auto fit = algebra::umeyama(ctrl, cam);
    // A failed fit ends the whole call, even if an earlier candidate already gave a pose.
    if (!fit) return std::unexpected(PnPError::solver(fit.error().message()));
    const auto& [r, t] = *fit;
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const Vec3AF32 xc = r * world[i] + t;
      const Vec2F32 px = project_camera_point(pin, distortion, xc.x, xc.y, xc.z);
      const float du = px.x - image[i].x, dv = px.y - image[i].y;
      sum += du * du + dv * dv;
    }
    const float err = std::sqrt(sum / static_cast<float>(n));
    // The strict comparison keeps the earlier candidate on a tie, and a NaN error never wins
    // because comparing with it is false.
    if (err < best_err) {
      best_err = err;
      best_r = r;
      best_t = t;
    }
  }

  // Refinement starts from the winning pose and its result is returned as it stands; the fields
  // below are filled in only when params.refine is empty.
  if (params.refine) return refine_pose_lm(world, image, k, best_r, best_t, distortion, *params.refine);
  PnPResult out;
  out.rotation = best_r;
  out.translation = best_t;
  const auto rv = algebra::SO3F32::from_matrix(best_r).log();
  out.rvec = {rv[0], rv[1], rv[2]};
  out.reproj_rmse = best_err;
  return out;
}

}  // namespace mivra::g3d
