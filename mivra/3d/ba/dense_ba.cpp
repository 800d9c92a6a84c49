/*
 * Builds a graph of single-precision variables and reprojection factors from double-precision
 * poses, points and pixel observations, solves it, and copies the moved values back. A first pass
 * over the observations decides what is free; a second adds the factors, which refer to variables
 * by the names made in between. During the solve a factor reads its variables from the value
 * slices, pose before point, and its fixed ends from its own copies. Residual and Jacobian go
 * through the same depth floor, so they divide by the same depth.
 */
#include "mivra/3d/ba/dense_ba.hpp"

#include <cmath>
#include <cstdint>

#include "mivra/3d/pose/pose_params.hpp"
#include "mivra/algebra/lm.hpp"
#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"

namespace mivra::g3d {

using algebra::FactorError;
using algebra::SE3F32;
using algebra::Vec3AF32;

namespace {

// Camera depth used for the division: at least 0.001 in magnitude, the sign
// of z kept (zero and -0 give +0.001); NaN passes through.
float floored_depth(float z) {
  if (std::fabs(z) < 0.001f) return z < 0.0f ? -0.001f : 0.001f;
  return z;
}

}  // namespace

// The index counts only the variable ends. With both variable, 0 is the pose and 1 the point; with
// one, the index is not looked at, so any i gives that end's size.
std::size_t ReprojFactor::variable_local_dim(std::size_t i) const {
  if (!pose_ && !point_) return i == 0 ? 6 : (i == 1 ? 3 : 0);
  if (!pose_) return 6;
  if (!point_) return 3;
  return 0;
}

std::array<float, 2> ReprojFactor::residual(const SE3F32& pose, const Point& point) const {
  const Vec3AF32 pc = pose * Vec3AF32{point[0], point[1], point[2]};
  const float z = floored_depth(pc.z);
  return {focal_.x * pc.x / z + principal_point_.x - observed_.x,
          focal_.y * pc.y / z + principal_point_.y - observed_.y};
}

// Chain rule through the camera-space point: jp is the derivative of the pixel by that point. The
// floored depth is treated as an ordinary value, so the floor itself is not differentiated. With
// fx = 500 and a camera-space point (1, 0, 5), the first row of jp is 100, 0, -20.
std::array<float, 18> ReprojFactor::analytical_jacobian_full(const SE3F32& pose, const Point& point) const {
  const Vec3AF32 x{point[0], point[1], point[2]};
  const Vec3AF32 pc = pose * x;
  const float z = floored_depth(pc.z);
  const float fx = focal_.x, fy = focal_.y;
  const float jp[2][3] = {{fx / z, 0.0f, -(fx * pc.x) / (z * z)}, {0.0f, fy / z, -(fy * pc.y) / (z * z)}};
  const algebra::Mat3AF32 r = pose.rotation.matrix();
  const algebra::Mat3AF32 s = algebra::skew<algebra::Mat3AF32>(x);
  std::array<float, 18> j{};
  for (int i = 0; i < 2; ++i) {
    float a[3];
    // One row of jp times R. It serves both the translation and the point columns, since a step
    // rho moves the camera-space point by R rho, just as a step of the point does.
    for (int c = 0; c < 3; ++c) a[c] = jp[i][0] * r(0, c) + jp[i][1] * r(1, c) + jp[i][2] * r(2, c);
    float* row = j.data() + 9 * i;
    for (int c = 0; c < 3; ++c) {
      row[c] = a[c];
      // Turning by a small phi moves the camera-space point by R (phi x X) = -R [X]x phi, hence
      // the minus sign.
      row[3 + c] = -(a[0] * s(0, c) + a[1] * s(1, c) + a[2] * s(2, c));
      row[6 + c] = a[c];
    }
  }
  return j;
}

std::expected<algebra::LinearizationResult, FactorError> ReprojFactor::linearize(
    std::span<const std::span<const float>> values, bool want_jacobian) const {
  algebra::LinearizationResult r;
  if (auto ok = linearize_into(values, want_jacobian, r); !ok) return std::unexpected(ok.error());
  return r;
}

// Writes into the caller's result so that its buffers can be reused between calls. The sizes are
// checked before anything is written, so a failure leaves out as it was.
std::expected<void, FactorError> ReprojFactor::linearize_into(std::span<const std::span<const float>> values,
                                                             bool want_jacobian,
                                                             algebra::LinearizationResult& out) const {
  const std::size_t nv = num_variables();
  if (nv == 0) return std::unexpected(FactorError::dimension_mismatch(1, 0));
  if (values.size() != nv) return std::unexpected(FactorError::dimension_mismatch(nv, values.size()));
  // Moves on only when a slice is consumed: the point comes from slice 1 when the pose is variable
  // and from slice 0 when it is fixed.
  std::size_t next = 0;
  SE3F32 pose;
  if (pose_) {
    pose = SE3F32::from_params(*pose_);
  } else {
    const auto v = values[next++];
    if (v.size() < 7) return std::unexpected(FactorError::dimension_mismatch(7, v.size()));
    pose = SE3F32::from_params(v);
  }
  Point point;
  if (point_) {
    point = *point_;
  } else {
    const auto v = values[next++];
    if (v.size() < 3) return std::unexpected(FactorError::dimension_mismatch(3, v.size()));
    point = {v[0], v[1], v[2]};
  }
  const auto r = residual(pose, point);
  out.residuals.assign(r.begin(), r.end());
  const std::size_t cols = total_local_dim();
  out.jacobian_cols = cols;
  if (!want_jacobian) {
    // Drops a Jacobian left by an earlier call, so that it cannot be taken for one at the current
    // values.
    out.jacobian.reset();
    return {};
  }
  const auto full = analytical_jacobian_full(pose, point);
  const std::size_t first = pose_ ? 6 : 0;  // the point columns only when the pose is fixed
  if (!out.jacobian) out.jacobian.emplace();
  std::vector<float>& j = *out.jacobian;
  j.resize(2 * cols);
  // Picks this factor's columns out of the nine. With a fixed pose, cols is 3 and first is 6, so
  // row 1, column 2 copies full[17] into j[5].
  for (std::size_t row = 0; row < 2; ++row)
    for (std::size_t c = 0; c < cols; ++c) j[row * cols + c] = full[row * 9 + first + c];
  return {};
}

std::expected<BaResult, BaError> bundle_adjust(std::span<const Pose3d> poses, std::span<const algebra::Vec3F64> points,
                                               std::span<const BaObservation> observations, const BaIntrinsics& camera,
                                               const BaConfig& config) {
  const std::size_t np = poses.size(), nq = points.size();
  const auto usable = [&](const BaObservation& o) { return o.pose_idx < np && o.point_idx < nq; };

  // One usable observation that leaves an end free is enough to make it a variable; the fixed
  // flags belong to the observation, not to the pose or point.
  std::vector<std::uint8_t> pose_free(np, 0), point_free(nq, 0);
  for (const BaObservation& o : observations) {
    if (!usable(o)) continue;
    if (!o.pose_fixed) pose_free[o.pose_idx] = 1;
    if (!o.point_fixed) point_free[o.point_idx] = 1;
  }

  algebra::Problem problem;
  std::vector<ReprojFactor::PoseBlock> blocks(np);
  std::vector<std::string> pose_names(np), point_names(nq);
  std::size_t unknowns = 0;
  for (std::size_t i = 0; i < np; ++i) {
    blocks[i] = pose_params(poses[i]);
    if (!pose_free[i]) continue;
    pose_names[i] = core::format("pose_{}", i);
    algebra::Variable v{algebra::VariableType::se3(), pose_names[i], {}};
    if (auto r = problem.add_variable(std::move(v), std::vector<float>(blocks[i].begin(), blocks[i].end())); !r)
      return std::unexpected(BaError::problem_setup(r.error()));
    unknowns += 6;
  }
  const auto point_f32 = [&](std::size_t j) {
    return ReprojFactor::Point{static_cast<float>(points[j].x), static_cast<float>(points[j].y),
                               static_cast<float>(points[j].z)};
  };
  for (std::size_t j = 0; j < nq; ++j) {
    if (!point_free[j]) continue;
    point_names[j] = core::format("pt_{}", j);
    const auto p = point_f32(j);
    algebra::Variable v{algebra::VariableType::euclidean(3), point_names[j], {}};
    if (auto r = problem.add_variable(std::move(v), std::vector<float>(p.begin(), p.end())); !r)
      return std::unexpected(BaError::problem_setup(r.error()));
    unknowns += 3;
  }

  std::shared_ptr<const algebra::RobustLoss> loss;
  const float scale_sq = config.robust_scale_sq;
  // A zero, negative, NaN or infinite scale gives plain least squares, as kind 0 does. Otherwise a
  // squared scale of 4 becomes a loss width of 2.
  if (scale_sq > 0.0f && std::isfinite(scale_sq) && config.robust_kind != 0) {
    const float s = std::sqrt(scale_sq);
    if (config.robust_kind == 2 || config.robust_kind == 3) {
      auto c = algebra::CauchyLoss::create(s);
      if (!c) core::internal_failure("Cauchy scale of a positive finite square: " + c.error().message());
      loss = std::make_shared<algebra::CauchyLoss>(*c);
    } else {
      auto h = algebra::HuberLoss::create(s);
      if (!h) core::internal_failure("Huber delta of a positive finite square: " + h.error().message());
      loss = std::make_shared<algebra::HuberLoss>(*h);
    }
  }

  const algebra::Vec2F32 focal{static_cast<float>(camera.fx), static_cast<float>(camera.fy)};
  const algebra::Vec2F32 principal{static_cast<float>(camera.cx), static_cast<float>(camera.cy)};
  for (const BaObservation& o : observations) {
    if (!usable(o)) continue;
    // Nothing could change this residual, and linearize_into rejects a factor without variables.
    if (o.pose_fixed && o.point_fixed) continue;
    std::vector<std::string> names;
    if (!o.pose_fixed) names.push_back(pose_names[o.pose_idx]);
    if (!o.point_fixed) names.push_back(point_names[o.point_idx]);
    // A fixed end holds the starting value for the whole solve, even if other observations move
    // the same pose or point.
    auto factor = std::make_unique<ReprojFactor>(
        o.pose_fixed ? std::optional(blocks[o.pose_idx]) : std::nullopt,
        o.point_fixed ? std::optional(point_f32(o.point_idx)) : std::nullopt, loss, algebra::Vec2F32{o.u, o.v},
        focal, principal);
    if (auto r = problem.add_factor(std::move(factor), std::move(names)); !r)
      return std::unexpected(BaError::problem_setup(r.error()));
  }

  require_dense_system_fits(unknowns);
  const algebra::LevenbergMarquardt lm{config.max_iterations, config.initial_lambda, 1e10f, 10.0f,
                                       config.cost_tolerance, config.gradient_tolerance};
  const auto opt = lm.optimize(problem);
  if (!opt) return std::unexpected(BaError::optimization(opt.error()));

  BaResult result;
  // Starting from copies of the inputs keeps the original double bits of whatever is not free;
  // only free entries are overwritten, with values that went through float.
  result.poses.assign(poses.begin(), poses.end());
  for (std::size_t i = 0; i < np; ++i) {
    if (!pose_free[i]) continue;
    const auto& v = problem.find(pose_names[i])->values;
    result.poses[i] = pose_from_params(std::span<const float, 7>(v.data(), 7));
  }
  result.points.assign(points.begin(), points.end());
  for (std::size_t j = 0; j < nq; ++j) {
    if (!point_free[j]) continue;
    const auto& v = problem.find(point_names[j])->values;
    result.points[j] = {static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])};
  }
  result.iterations = opt->iterations;
  result.final_cost = opt->final_cost;
  // Stopping for another reason still returns the poses and points reached, with converged false.
  result.converged = opt->termination_reason == algebra::TerminationReason::Converged ||
                     opt->termination_reason == algebra::TerminationReason::GradientTolerance;
  return result;
}

}  // namespace mivra::g3d
