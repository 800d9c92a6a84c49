/*
 * Refines a two-view pose with damped least-squares steps in five parameters, three for the
 * rotation and two for the translation direction. Each pass of refine_pose_lm builds a basis
 * perpendicular to the current translation, differentiates the residuals numerically through
 * retract, solves for a step and keeps it only if the cost falls. The trial pose uses retract with
 * the same basis as the derivatives, so the solved step means the same thing in both places.
 */
#include "mivra/3d/pose/lm_pose.hpp"

#include <Eigen/LU>
#include <cmath>
#include <vector>

namespace mivra::g3d {
namespace {

// A zero vector would give non-finite components; refine_pose_lm turns away such a translation
// before calling this.
Vec3F64 unit(const Vec3F64& v) { return v * (1.0 / v.norm()); }

// Weight for a squared residual u against a squared scale s. An infinite or non-positive scale
// gives weight 1 for every kind when u is finite. Example for kind 1: u = 9, s = 4 gives √(4/9) =
// 2/3, the ratio of the unsquared scale to the residual.
double robust_weight(std::uint8_t kind, double u, double s) {
  switch (kind) {
    case 0:
      return 1.0;
    case 1:
      return (s > 0.0 && u > s) ? std::sqrt(s / u) : 1.0;
    case 2:
      return s > 0.0 ? 1.0 / (1.0 + u / s) : 1.0;
    default:
      if (!(s > 0.0)) return 1.0;
      return u < s ? (1.0 - u / s) * (1.0 - u / s) : 0.0;
  }
}

}  // namespace

Mat3F64 fundamental_from_rt(const Mat3F64& rotation, const Vec3F64& translation, const Mat3F64& k1_inv,
                            const Mat3F64& k2_inv_t) {
  return k2_inv_t * algebra::skew<Mat3F64>(translation) * rotation * k1_inv;
}

std::pair<Mat3F64, Vec3F64> retract(const Mat3F64& rotation, const Vec3F64& translation, const Vec3F64& b1,
                                    const Vec3F64& b2, const std::array<double, 5>& delta) {
  const Vec3F64 w{delta[0], delta[1], delta[2]};
  const double theta = w.norm();
  const Mat3F64 wx = algebra::skew<Mat3F64>(w);
  // First-order form for tiny angles, since sin(θ)/θ is 0/0 at θ = 0; below 1e-8 the dropped terms
  // are under about 1e-16.
  Mat3F64 exp = Mat3F64::identity() + wx;
  if (theta >= 1e-8) {
    exp = Mat3F64::identity() + wx * (std::sin(theta) / theta) + (wx * wx) * ((1.0 - std::cos(theta)) / (theta * theta));
  }
  const Vec3F64 t = translation + b1 * delta[3] + b2 * delta[4];
  return {rotation * exp, t * (1.0 / t.norm())};
}

std::pair<Mat3F64, Vec3F64> refine_pose_lm(const Mat3F64& rotation, const Vec3F64& translation,
                                           std::span<const Vec2F64> x1, std::span<const Vec2F64> x2,
                                           const Mat3F64& k1, const Mat3F64& k2, const LmPoseSettings& settings) {
  const std::size_t n = x1.size();
  if (n < 6 || n != x2.size()) return {rotation, translation};
  // A zero or non-finite start translation has no direction to refine.
  const double t_norm = translation.norm();
  if (!(t_norm > 0.0) || !std::isfinite(t_norm)) return {rotation, translation};
  const Mat3F64 k1i = inverse_adjugate(k1);
  const Mat3F64 k2it = inverse_adjugate(k2).transpose();
  // The sum is unweighted: the robust weights shape the step, while accepting it and the final
  // check compare this value.
  const auto total_cost = [&](const Mat3F64& r, const Vec3F64& t) {
    const Mat3F64 f = fundamental_from_rt(r, t, k1i, k2it);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += sampson_distance(f, x1[i].x, x1[i].y, x2[i].x, x2[i].y);
    return s;
  };
  const auto residuals = [&](const Mat3F64& r, const Vec3F64& t, std::vector<double>& out) {
    const Mat3F64 f = fundamental_from_rt(r, t, k1i, k2it);
    for (std::size_t i = 0; i < n; ++i) {
      const double s = sampson_distance(f, x1[i].x, x1[i].y, x2[i].x, x2[i].y);
      out[i] = s > 0.0 ? std::sqrt(s) : 0.0;
    }
  };

  const Mat3F64 r0 = rotation;
  const Vec3F64 t0 = unit(translation);
  Mat3F64 r = r0;
  Vec3F64 t = t0;
  const double cost0 = total_cost(r, t);
  double cost = cost0;
  double lambda = settings.initial_lambda;
  std::vector<double> res(n), rp(n), rm(n), w(n);
  std::vector<std::array<double, 5>> jac(n);
  constexpr double kH = 1e-6;

  for (std::uint64_t iter = 0; iter < settings.max_iters; ++iter) {
    residuals(r, t, res);
    Vec3F64 e{1, 0, 0};
    const double ax = std::abs(t.x), ay = std::abs(t.y), az = std::abs(t.z);
    // Crossing t with the axis of its smallest component keeps the product well away from zero.
    // For t = (0, 0, 1) the tie picks x, giving b1 = (0, 1, 0) and b2 = (-1, 0, 0).
    if (ax <= ay && ax <= az) {
      e = {1, 0, 0};
    } else if (ay <= az) {
      e = {0, 1, 0};
    } else {
      e = {0, 0, 1};
    }
    const Vec3F64 b1 = unit(t.cross(e));
    const Vec3F64 b2 = t.cross(b1);
    for (int k = 0; k < 5; ++k) {
      std::array<double, 5> d{};
      d[k] = kH;
      const auto [rpp, tpp] = retract(r, t, b1, b2, d);
      d[k] = -kH;
      const auto [rmm, tmm] = retract(r, t, b1, b2, d);
      residuals(rpp, tpp, rp);
      residuals(rmm, tmm, rm);
      // Central difference: 500000 is 1 / (2·kH), so the two constants must change together.
      for (std::size_t i = 0; i < n; ++i) jac[i][k] = (rp[i] - rm[i]) * 500000.0;
    }
    for (std::size_t i = 0; i < n; ++i) w[i] = robust_weight(settings.robust_kind, res[i] * res[i], settings.robust_scale_sq);
    Eigen::Matrix<double, 5, 1> g = Eigen::Matrix<double, 5, 1>::Zero();
    Eigen::Matrix<double, 5, 5> h = Eigen::Matrix<double, 5, 5>::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      for (int a = 0; a < 5; ++a) {
        g(a) += jac[i][a] * w[i] * res[i];
        for (int b = 0; b < 5; ++b) h(a, b) += jac[i][a] * w[i] * jac[i][b];
      }
    }
    if (g.cwiseAbs().maxCoeff() < settings.gradient_tol) break;
    Eigen::Matrix<double, 5, 5> a = h;
    // Damping scales with each diagonal entry, so parameters of different size are treated alike:
    // 4 becomes 4.004 at lambda 1e-3. The 1e-12 floor still damps a parameter with no curvature.
    for (int k = 0; k < 5; ++k) a(k, k) = h(k, k) + lambda * std::max(std::abs(h(k, k)), 1e-12);
    const Eigen::Matrix<double, 5, 1> delta = a.partialPivLu().solve(-g);
    // An unusable solve uses up an iteration and raises the damping, leaving the pose as it was.
    if (!delta.allFinite()) {
      lambda *= settings.lambda_up;
      continue;
    }
    if (delta.norm() < settings.step_tol) break;
    const auto [rt, tt] = retract(r, t, b1, b2, {delta(0), delta(1), delta(2), delta(3), delta(4)});
    const double trial = total_cost(rt, tt);
    if (std::isfinite(trial) && trial < cost) {
      r = rt;
      t = tt;
      const double rel = std::abs(cost - trial) / std::max(std::abs(cost), 1e-300);
      cost = trial;
      if (rel < settings.cost_tol) break;
      lambda *= settings.lambda_down;
    } else {
      lambda *= settings.lambda_up;
      if (lambda > 1e16) break;
    }
  }
  // Accepted steps only lower the cost, so the fallback is reached when the starting cost was not
  // finite and no step replaced it.
  if (std::isfinite(cost) && cost <= cost0) return {r, t};
  return {r0, t0};
}

}  // namespace mivra::g3d
