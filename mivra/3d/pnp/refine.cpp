/*
 * Refines a camera pose by Levenberg-Marquardt on the reprojection error, and holds the
 * projection, quaternion and error-text helpers around it. A pose travels as seven floats,
 * quaternion w, x, y, z and then translation, while its updates have six tangent components.
 * `refine_pose_lm` converts the start rotation to that form, evaluates the starting cost,
 * iterates, and turns the result back into a matrix whose RMSE it reports. ReprojectionFactor
 * gives the residual of one correspondence and its Jacobian by central differences over the
 * displaced poses of PoseLanes.
 */
#include "mivra/3d/pnp/refine.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>

#include "mivra/3d/pnp/reprojection_batch.hpp"
#include "mivra/algebra/lie.hpp"
#include "mivra/algebra/lm.hpp"
#include "mivra/core/fmt.hpp"

namespace mivra::g3d {

using algebra::FactorError;

std::string PnPError::message() const {
  switch (kind_) {
    case Kind::CorrespondenceCount:
      return core::format("Wrong number of correspondences: required {}, got {}", a_, b_);
    case Kind::LengthMismatch:
      return core::format("Length mismatch: world points has {} entries, image points has {}", a_, b_);
    case Kind::SolverError:
      return text_;
    case Kind::NoValidSolution:
      return "No valid solution: every candidate puts a point behind the camera";
  }
  return {};
}

// Performs no depth check: z must be nonzero, and a negative z is projected like a positive one,
// so callers decide which depths they accept.
Vec2F32 project_camera_point(const PinholeF32& k, const std::optional<PolynomialDistortion>& distortion, float x,
                             float y, float z) {
  const float pu = k.fx * (x / z) + k.cx;
  const float pv = k.fy * (y / z) + k.cy;
  if (!distortion) return {pu, pv};
  const auto& c = distortion->coeffs;
  const double fx = k.fx, fy = k.fy, cx = k.cx, cy = k.cy;
  // The normalised coordinates are recovered from the float pixel, not from x / z, so the
  // distorted result carries the rounding of pu and pv. In coeffs, three numerator terms come
  // first, then three denominator terms, then p1 and p2.
  const double xn = (pu - cx) / fx, yn = (pv - cy) / fy;
  const double r2 = xn * xn + yn * yn, r4 = r2 * r2, r6 = r4 * r2;
  const double radial = (1.0 + c[0] * r2 + c[1] * r4 + c[2] * r6) / (1.0 + c[3] * r2 + c[4] * r4 + c[5] * r6);
  const double p1 = c[6], p2 = c[7];
  const double xd = xn * radial + 2.0 * p1 * xn * yn + p2 * (r2 + 2.0 * xn * xn);
  const double yd = yn * radial + p1 * (r2 + 2.0 * yn * yn) + 2.0 * p2 * xn * yn;
  return {static_cast<float>(fx * xd + cx), static_cast<float>(fy * yd + cy)};
}

// The branches are chosen so that tau, four times the square of the component taken from it, is at
// least 1, which keeps the division by its root well scaled. A half turn about x, diag(1, -1, -1),
// takes the first branch: tau = 4, k = 1/4, giving (0, 1, 0, 0). The identity takes the last one
// and gives (1, 0, 0, 0).
std::array<float, 4> quaternion_wxyz(const Mat3AF32& r) {
  const float r00 = r(0, 0), r01 = r(0, 1), r02 = r(0, 2);
  const float r10 = r(1, 0), r11 = r(1, 1), r12 = r(1, 2);
  const float r20 = r(2, 0), r21 = r(2, 1), r22 = r(2, 2);
  if (r22 <= 0.0f) {
    if (r11 - r00 <= 0.0f) {
      const float tau = 1.0f + r00 - r11 - r22, k = 1.0f / (2.0f * std::sqrt(tau));
      return {(r21 - r12) * k, std::sqrt(tau) / 2.0f, (r01 + r10) * k, (r02 + r20) * k};
    }
    const float tau = 1.0f - r00 + r11 - r22, k = 1.0f / (2.0f * std::sqrt(tau));
    return {(r02 - r20) * k, (r01 + r10) * k, std::sqrt(tau) / 2.0f, (r12 + r21) * k};
  }
  if (r00 + r11 <= 0.0f) {
    const float tau = 1.0f - r00 - r11 + r22, k = 1.0f / (2.0f * std::sqrt(tau));
    return {(r10 - r01) * k, (r02 + r20) * k, (r12 + r21) * k, std::sqrt(tau) / 2.0f};
  }
  const float tau = 1.0f + r00 + r11 + r22, k = 1.0f / (2.0f * std::sqrt(tau));
  return {std::sqrt(tau) / 2.0f, (r21 - r12) * k, (r02 - r20) * k, (r10 - r01) * k};
}

// Normalised because the rotation formula in `project_unit` holds only for unit length; `v` needs
// seven entries and a nonzero quaternion part.
UnitPose UnitPose::from_values(std::span<const float> v) {
  const float nrm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
  return {v[0] / nrm, {v[1] / nrm, v[2] / nrm, v[3] / nrm}, {v[4], v[5], v[6]}};
}

// Lane 0 is the pose itself; tangent direction i takes lane 1 + 2i for +h and 2 + 2i for -h, so
// direction 3 is in lanes 7 and 8. `linearize_into` relies on this layout when it subtracts the
// pairs.
PoseLanes PoseLanes::of(std::span<const float> values) {
  PoseLanes l;
  auto put = [&l](int lane, const UnitPose& p) {
    l.w[lane] = p.w;
    l.ux[lane] = p.u.x;
    l.uy[lane] = p.u.y;
    l.uz[lane] = p.u.z;
    l.tx[lane] = p.t.x;
    l.ty[lane] = p.t.y;
    l.tz[lane] = p.t.z;
  };
  put(0, UnitPose::from_values(values));
  const algebra::SE3F32 pose = algebra::SE3F32::from_params(values);
  constexpr float h = 1e-6f;
  for (int i = 0; i < 6; ++i) {
    float d[6] = {};
    d[i] = h;
    put(1 + 2 * i, UnitPose::from_values(pose.retract(d).params()));
    d[i] = -h;
    put(2 + 2 * i, UnitPose::from_values(pose.retract(d).params()));
  }
  return l;
}

std::expected<std::pair<Vec2F32, float>, FactorError> ReprojectionFactor::project_unit(const UnitPose& pose) const {
  const float w = pose.w;
  const Vec3AF32& u = pose.u;
  const Vec3AF32& x = world_point_;
  // Rotates x by the quaternion (w, u) without forming a matrix, then translates. For the
  // identity, w = 1 and u = 0, only the middle term is left and yields x.
  const Vec3AF32 xc = u * (2.0f * u.dot(x)) + x * (w * w - u.dot(u)) + u.cross(x) * (2.0f * w) + pose.t;
  // Only depths near zero are refused, because of the division; a negative depth goes through and
  // is returned with the pixel for the caller to judge.
  if (std::fabs(xc.z) < 1e-10f) return std::unexpected(FactorError::invalid_parameters("Point behind or too close to camera"));
  return std::pair{project_camera_point(k_, distortion_, xc.x, xc.y, xc.z), xc.z};
}

std::expected<std::pair<Vec2F32, float>, FactorError> ReprojectionFactor::project(std::span<const float> v) const {
  return project_unit(UnitPose::from_values(v));
}

std::expected<algebra::LinearizationResult, FactorError> ReprojectionFactor::linearize(
    std::span<const std::span<const float>> values, bool want_jacobian) const {
  algebra::LinearizationResult r;
  if (auto ok = linearize_into(values, want_jacobian, r); !ok) return std::unexpected(ok.error());
  return r;
}

// `out` is written only after the last check has passed, so on an error it keeps its former
// contents.
std::expected<void, FactorError> ReprojectionFactor::linearize_into(std::span<const std::span<const float>> values,
                                                                   bool want_jacobian,
                                                                   algebra::LinearizationResult& out) const {
  if (values.size() != 1) return std::unexpected(FactorError::dimension_mismatch(1, values.size()));
  const auto v = values[0];
  if (v.size() < 7) return std::unexpected(FactorError::dimension_mismatch(7, v.size()));
  if (!want_jacobian) {
    const auto p = project(v);
    if (!p) return std::unexpected(p.error());
    if (p->second <= 0.0f) return std::unexpected(FactorError::invalid_parameters("Point behind camera"));
    out.residuals.resize(2);
    out.residuals[0] = p->first.x - observed_.x;
    out.residuals[1] = p->first.y - observed_.y;
    out.jacobian_cols = 6;
    out.jacobian.reset();
    return {};
  }
  const PoseLanes lanes = PoseLanes::of(v);
  // The point in all thirteen cameras at once (the operations of project_unit,
  // lane by lane).
  constexpr int kLanes = PoseLanes::kLanes;
  float xc[kLanes], yc[kLanes], zc[kLanes];
  const Vec3AF32& x = world_point_;
  const PoseLanes& q = lanes;
  for (int p = 0; p < kLanes; ++p) {
    const float ud = 2.0f * (q.ux[p] * x.x + q.uy[p] * x.y + q.uz[p] * x.z);
    const float s = q.w[p] * q.w[p] - (q.ux[p] * q.ux[p] + q.uy[p] * q.uy[p] + q.uz[p] * q.uz[p]);
    const float w2 = 2.0f * q.w[p];
    xc[p] = q.ux[p] * ud + x.x * s + (q.uy[p] * x.z - q.uz[p] * x.y) * w2 + q.tx[p];
    yc[p] = q.uy[p] * ud + x.y * s + (q.uz[p] * x.x - q.ux[p] * x.z) * w2 + q.ty[p];
    zc[p] = q.uz[p] * ud + x.z * s + (q.ux[p] * x.y - q.uy[p] * x.x) * w2 + q.tz[p];
  }
  const auto too_close = [] { return FactorError::invalid_parameters("Point behind or too close to camera"); };
  // The undisplaced pose is judged first, with the same order of tests and the same texts as the
  // path without a Jacobian. Displaced poses are checked only for a depth near zero, not for its
  // sign.
  if (std::fabs(zc[0]) < 1e-10f) return std::unexpected(too_close());
  if (zc[0] <= 0.0f) return std::unexpected(FactorError::invalid_parameters("Point behind camera"));
  bool near_zero = false;
  for (int p = 1; p < 13; ++p) near_zero |= std::fabs(zc[p]) < 1e-10f;
  if (near_zero) return std::unexpected(too_close());
  float pu[13], pv[13];
  if (distortion_) {
    for (int p = 0; p < 13; ++p) {
      const Vec2F32 px = project_camera_point(k_, distortion_, xc[p], yc[p], zc[p]);
      pu[p] = px.x;
      pv[p] = px.y;
    }
  } else {
    // Has to stay in step with the undistorted formula of project_camera_point, so that the
    // residuals agree with and without a Jacobian.
    for (int p = 0; p < kLanes; ++p) {
      pu[p] = k_.fx * (xc[p] / zc[p]) + k_.cx;
      pv[p] = k_.fy * (yc[p] / zc[p]) + k_.cy;
    }
  }
  out.residuals.resize(2);
  out.residuals[0] = pu[0] - observed_.x;
  out.residuals[1] = pv[0] - observed_.y;
  out.jacobian_cols = 6;
  if (!out.jacobian) out.jacobian.emplace();
  std::vector<float>& j = *out.jacobian;
  j.resize(12);
  for (int i = 0; i < 6; ++i) {
    // Central difference over 2h = 2e-6, hence the factor 1 / 2e-6 = 500000; changing h in
    // PoseLanes::of needs a new factor here. The matrix is 2 x 6, row-major: for i = 2, lanes 5
    // and 6 fill j[2] for u and j[8] for v.
    j[i] = (pu[1 + 2 * i] - pu[2 + 2 * i]) * 500000.0f;
    j[6 + i] = (pv[1 + 2 * i] - pv[2 + 2 * i]) * 500000.0f;
  }
  return {};
}

std::expected<PnPResult, PnPError> refine_pose_lm(std::span<const Vec3AF32> world, std::span<const Vec2F32> image,
                                                  const Mat3AF32& k, const Mat3AF32& rotation,
                                                  const Vec3AF32& translation,
                                                  const std::optional<PolynomialDistortion>& distortion,
                                                  const LmPoseParams& params) {
  if (world.size() != image.size()) return std::unexpected(PnPError::length_mismatch(world.size(), image.size()));
  if (world.size() < 3) return std::unexpected(PnPError::count(3, world.size()));
  const auto q = quaternion_wxyz(rotation);
  std::shared_ptr<const algebra::RobustLoss> loss;
  if (params.robust_kernel != RobustKernel::None && std::isfinite(params.robust_scale_sq)) {
    // The parameter is a squared scale, while the losses take the plain one: 4 becomes 2.
    const float delta = std::sqrt(params.robust_scale_sq);
    switch (params.robust_kernel) {
      case RobustKernel::Huber: {
        auto h = algebra::HuberLoss::create(delta);
        if (!h) return std::unexpected(PnPError::solver("Invalid Huber robust loss parameters: " + h.error().message()));
        loss = std::make_shared<algebra::HuberLoss>(*h);
        break;
      }
      case RobustKernel::Cauchy: {
        auto c = algebra::CauchyLoss::create(delta);
        if (!c) return std::unexpected(PnPError::solver("Invalid Cauchy robust loss parameters: " + c.error().message()));
        loss = std::make_shared<algebra::CauchyLoss>(*c);
        break;
      }
      default:
        return std::unexpected(PnPError::solver("Tukey robust kernel is not supported for LM pose refinement"));
    }
  }
  const ReprojectionBatch batch(world, image, PinholeF32::from(k), distortion, loss);
  const std::vector<float> start{q[0], q[1], q[2], q[3], translation.x, translation.y, translation.z};
  const algebra::LevenbergMarquardt lm{params.max_iterations, params.initial_lambda, 1e10f, 10.0f, params.cost_tol,
                                       params.gradient_tol};
  // `iterate` takes the starting cost as an argument, so a start pose with a point behind the
  // camera already ends here.
  const auto initial = batch.cost(start);
  if (!initial)
    return std::unexpected(PnPError::solver(
        "Optimization failed: " +
        algebra::OptimizerError::from(algebra::ProblemError::factor_evaluation(initial.error())).message()));
  ReprojectionSystem system(batch, start);
  // 6 is the size of the tangent update, not of the seven stored floats.
  const auto result = lm.iterate(system, 6, *initial);
  if (!result) return std::unexpected(PnPError::solver("Optimization failed: " + result.error().message()));
  const auto& v = system.pose();
  const float nrm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
  // from_xyzw takes w last, whereas the pose stores it first.
  const auto so3 = algebra::SO3F32::from_xyzw(v[1] / nrm, v[2] / nrm, v[3] / nrm, v[0] / nrm);
  PnPResult out;
  out.rotation = so3.matrix();
  out.translation = {v[4], v[5], v[6]};
  const auto rv = so3.log();
  out.rvec = {rv[0], rv[1], rv[2]};
  // Measures the plain pixel error, without the robust loss; if it fails, the refined pose is
  // dropped and the error returned.
  const auto rmse = compute_rmse(world, image, out.rotation, out.translation, k, distortion);
  if (!rmse) return std::unexpected(rmse.error());
  out.reproj_rmse = *rmse;
  out.num_iterations = result->iterations;
  // Any other ending still returns the pose, with converged false.
  out.converged = result->termination_reason == algebra::TerminationReason::Converged ||
                  result->termination_reason == algebra::TerminationReason::GradientTolerance;
  return out;
}

// The mean is per point, not per coordinate. Surplus entries of the longer span are ignored, and
// points at or behind the camera are left out of both sum and count, so two poses may be scored on
// different numbers of points.
std::expected<float, PnPError> compute_rmse(std::span<const Vec3AF32> world, std::span<const Vec2F32> image,
                                            const Mat3AF32& rotation, const Vec3AF32& translation, const Mat3AF32& k,
                                            const std::optional<PolynomialDistortion>& distortion) {
  const PinholeF32 pin = PinholeF32::from(k);
  const std::size_t n = std::min(world.size(), image.size());
  float sum = 0.0f;
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3AF32 xc = rotation * world[i] + translation;
    if (xc.z <= 0.0f) continue;
    const Vec2F32 p = project_camera_point(pin, distortion, xc.x, xc.y, xc.z);
    const float du = p.x - image[i].x, dv = p.y - image[i].y;
    sum += du * du + dv * dv;
    ++m;
  }
  if (m == 0) return std::unexpected(PnPError::solver("No valid points for RMSE computation"));
  return std::sqrt(sum / static_cast<float>(m));
}

}  // namespace mivra::g3d
