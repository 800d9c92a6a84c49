/*
 * Computes the robust reprojection cost and the 6x6 normal equations of one pose over all
 * correspondences, and steps a pose over them. Each evaluation derives PoseCoeffs, writes a state
 * and a value or record per term, through the vector kernels without distortion and a scalar loop
 * with it, then scans the terms in order and returns the first failure. Evaluations overwrite the
 * mutable scratch_ and state_, so two on one batch must not overlap.
 */
#include "mivra/3d/pnp/reprojection_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mivra::g3d {

using algebra::FactorError;
using algebra::OptimizerError;

namespace detail {

PoseCoeffs PoseCoeffs::of(const UnitPose& p) {
  return {p.u.x, p.u.y, p.u.z, p.w * p.w - p.u.dot(p.u), 2.0f * p.w, p.t.x, p.t.y, p.t.z};
}

}  // namespace detail

namespace {

using detail::kBlock;
using detail::kRecord;
using detail::PoseCoeffs;

struct CameraPoint {
  float x, y, z;
};

// The scalar form of the vector paths' camera point.
CameraPoint camera_point(const PoseCoeffs& q, float x, float y, float z) {
  // The grouping mirrors CameraPoint in the vector paths; regrouping a sum could change its last
  // bit.
  const float ud = 2.0f * ((q.ux * x + q.uy * y) + q.uz * z);
  return {((q.ux * ud + x * q.s) + (q.uy * z - q.uz * y) * q.w2) + q.tx,
          ((q.uy * ud + y * q.s) + (q.uz * x - q.ux * z) * q.w2) + q.ty,
          ((q.uz * ud + z * q.s) + (q.ux * y - q.uy * x) * q.w2) + q.tz};
}

FactorError term_error(std::int32_t state) {
  return FactorError::invalid_parameters(state == detail::kTermBehind ? "Point behind camera"
                                                                      : "Point behind or too close to camera");
}

// Rounds up to whole blocks: 17 gives 32 / 16 * 16 = 32, and 0 stays 0.
std::size_t padded_size(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

}  // namespace

ReprojectionBatch::ReprojectionBatch(std::span<const Vec3AF32> world, std::span<const Vec2F32> image, PinholeF32 k,
                                     std::optional<PolynomialDistortion> distortion,
                                     std::shared_ptr<const algebra::RobustLoss> loss)
    : n_(std::min(world.size(), image.size())), k_(k), distortion_(distortion), loss_(std::move(loss)) {
  // Padding terms sit one unit in front of the world origin; their values are
  // computed and never read.
  const std::size_t padded = padded_size(n_);
  x_.assign(padded, 0.0f);
  y_.assign(padded, 0.0f);
  z_.assign(padded, 1.0f);
  u_.assign(padded, 0.0f);
  v_.assign(padded, 0.0f);
  for (std::size_t i = 0; i < n_; ++i) {
    x_[i] = world[i].x;
    y_[i] = world[i].y;
    z_[i] = world[i].z;
    u_[i] = image[i].x;
    v_[i] = image[i].y;
  }
  state_.resize(padded);
}

std::expected<float, FactorError> ReprojectionBatch::cost(std::span<const float> pose) const {
  const PoseCoeffs q = PoseCoeffs::of(UnitPose::from_values(pose));
  scratch_.resize(x_.size());
  if (!distortion_) {
    detail::residuals_pinhole(points(), q, k_, scratch_.data(), state_.data());
  } else {
    for (std::size_t i = 0; i < n_; ++i) {
      const CameraPoint c = camera_point(q, x_[i], y_[i], z_[i]);
      // Closeness is tested first, so z = 0 is too close, not behind. A failing term is still
      // projected, but the sum below returns before reading its value.
      state_[i] = std::fabs(c.z) < 1e-10f ? detail::kTermTooClose : c.z <= 0.0f ? detail::kTermBehind : detail::kTermOk;
      const Vec2F32 p = project_camera_point(k_, distortion_, c.x, c.y, c.z);
      const float r0 = p.x - u_[i], r1 = p.y - v_[i];
      scratch_[i] = r0 * r0 + r1 * r1;
    }
  }
  float total = 0.0f;
  for (std::size_t i = 0; i < n_; ++i) {
    if (state_[i] != detail::kTermOk) return std::unexpected(term_error(state_[i]));
    total += loss_ ? loss_->rho(scratch_[i]) : scratch_[i];
  }
  return total;
}

std::expected<algebra::NormalEquations, FactorError> ReprojectionBatch::normal_equations(
    std::span<const float> pose) const {
  const PoseLanes lanes = PoseLanes::of(pose);
  PoseCoeffs q[PoseLanes::kLanes];
  for (int p = 0; p < PoseLanes::kLanes; ++p)
    q[p] = PoseCoeffs::of(UnitPose{lanes.w[p], {lanes.ux[p], lanes.uy[p], lanes.uz[p]},
                                   {lanes.tx[p], lanes.ty[p], lanes.tz[p]}});
  scratch_.resize(x_.size() * kRecord);
  float* records = scratch_.data();
  if (!distortion_) {
    detail::linearize_pinhole(points(), q, k_, records, state_.data());
  } else {
    for (std::size_t i = 0; i < n_; ++i) {
      CameraPoint c[PoseLanes::kLanes];
      bool near_neighbour = false;
      for (int p = 0; p < PoseLanes::kLanes; ++p) {
        c[p] = camera_point(q[p], x_[i], y_[i], z_[i]);
        // A neighbour only has to stay off the camera plane; lying behind it is no failure.
        if (p > 0) near_neighbour |= std::fabs(c[p].z) < 1e-10f;
      }
      state_[i] = std::fabs(c[0].z) < 1e-10f ? detail::kTermTooClose
                  : c[0].z <= 0.0f           ? detail::kTermBehind
                  : near_neighbour           ? detail::kTermTooClose
                                             : detail::kTermOk;
      // The record keeps stale contents; the state scan below must therefore return before any
      // record is read.
      if (state_[i] != detail::kTermOk) continue;
      Vec2F32 px[PoseLanes::kLanes];
      for (int p = 0; p < PoseLanes::kLanes; ++p) px[p] = project_camera_point(k_, distortion_, c[p].x, c[p].y, c[p].z);
      float* rec = records + i * kRecord;
      for (int a = 0; a < 6; ++a) {
        // The factor is 1 / (2h) for h = 1e-6: a pixel difference of 0.001 between the + and -
        // lanes becomes a derivative of 500.
        rec[a] = (px[1 + 2 * a].x - px[2 + 2 * a].x) * 500000.0f;
        rec[8 + a] = (px[1 + 2 * a].y - px[2 + 2 * a].y) * 500000.0f;
      }
      rec[6] = px[0].x - u_[i];
      rec[14] = px[0].y - v_[i];
      rec[7] = rec[15] = 0.0f;
    }
  }
  for (std::size_t i = 0; i < n_; ++i)
    if (state_[i] != detail::kTermOk) return std::unexpected(term_error(state_[i]));
  if (loss_) {
    for (std::size_t i = 0; i < n_; ++i) {
      float* rec = records + i * kRecord;
      // The weight comes from the unscaled residual. Scaling J and r by sqrt(w) puts w into each
      // product: w = 0.25 halves the record and quarters its share of the sums.
      const float sw = std::sqrt(loss_->weight(rec[6] * rec[6] + rec[14] * rec[14]));
      for (std::size_t a = 0; a < kRecord; ++a) rec[a] *= sw;
    }
  }
  // Starts at zero because accumulate_records adds to it. Rows are 8 wide: column 6 becomes g, and
  // column 7 only sums zeros.
  float h[6 * 8] = {};
  detail::accumulate_records(records, n_, h);
  algebra::NormalEquations ne{std::vector<float>(36), std::vector<float>(6)};
  for (int i = 0; i < 6; ++i) {
    for (int c = 0; c < 6; ++c) ne.h[i * 6 + c] = h[i * 8 + c];
    ne.g[i] = h[i * 8 + 6];
  }
  return ne;
}

std::expected<algebra::NormalEquations, OptimizerError> ReprojectionSystem::normal_equations() {
  auto ne = batch_.normal_equations(pose_);
  if (!ne) return std::unexpected(OptimizerError::from(ne.error()));
  return std::move(*ne);
}

// Leaves pose_ at the moved value until undo_step. Only one earlier pose is kept, so a rejected
// step must be undone before the next try.
std::expected<float, OptimizerError> ReprojectionSystem::try_step(const std::vector<float>& delta) {
  backup_ = pose_;
  if (auto r = algebra::VariableType::se3().apply_plus(pose_, delta); !r)
    return std::unexpected(OptimizerError::from(r.error()));
  const auto cost = batch_.cost(pose_);
  if (!cost) {
    const auto kind = cost.error().kind();
    // A trial pose with a point behind the camera counts as a bad step rather than an error:
    // infinity exceeds every finite cost.
    if (kind == FactorError::Kind::InvalidParameters || kind == FactorError::Kind::NumericalInstability)
      return std::numeric_limits<float>::infinity();
    return std::unexpected(OptimizerError::from(algebra::ProblemError::factor_evaluation(cost.error())));
  }
  return *cost;
}

std::expected<void, OptimizerError> ReprojectionSystem::undo_step() {
  pose_ = backup_;
  return {};
}

}  // namespace mivra::g3d
