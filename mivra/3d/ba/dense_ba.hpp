// Factor-graph bundle adjustment: camera poses and 3-D points refined jointly
// by the dense Levenberg-Marquardt solver on pixel reprojection errors
// (namespace mivra::g3d).
//
// Every pose that some observation may move becomes the SE3 variable
// "pose_{i}", every point that some observation may move the Euclidean(3)
// variable "pt_{j}", and every usable observation one ReprojFactor. Depths,
// sigmas, depth scales, pose priors and camera refinement are not used here.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "mivra/3d/ba/types.hpp"
#include "mivra/algebra/factor.hpp"
#include "mivra/algebra/lie.hpp"

namespace mivra::g3d {

// Pixel reprojection residual (predicted minus observed, unweighted) of one
// observation:
//   P_c = R X + t,  r = (fx x / z' + cx - u, fy y / z' + cy - v),
// with the depth floored to +-0.001 when |z| < 0.001 (-0 and 0 give +0.001).
// The pose and the point are each either a variable (pose first in the value
// slices) or fixed values held by the factor.
class ReprojFactor final : public algebra::Factor {
 public:
  using PoseBlock = std::array<float, 7>;  // [qw, qx, qy, qz, tx, ty, tz]
  using Point = std::array<float, 3>;

  ReprojFactor(std::optional<PoseBlock> fixed_pose, std::optional<Point> fixed_point,
               std::shared_ptr<const algebra::RobustLoss> loss, algebra::Vec2F32 observed, algebra::Vec2F32 focal,
               algebra::Vec2F32 principal_point)
      : pose_(fixed_pose),
        point_(fixed_point),
        loss_(std::move(loss)),
        observed_(observed),
        focal_(focal),
        principal_point_(principal_point) {}

  // The full 2x9 Jacobian (row by row) of the residual at a pose and a point:
  // six pose columns in the retract tangent order [rho, phi] (J_p R, then
  // -J_p R [X]x), then three point columns (J_p R).
  std::array<float, 18> analytical_jacobian_full(const algebra::SE3F32& pose, const Point& point) const;
  // The residual at a pose and a point.
  std::array<float, 2> residual(const algebra::SE3F32& pose, const Point& point) const;

  [[nodiscard]] std::expected<algebra::LinearizationResult, algebra::FactorError> linearize(
      std::span<const std::span<const float>> values, bool want_jacobian) const override;
  [[nodiscard]] std::expected<void, algebra::FactorError> linearize_into(
      std::span<const std::span<const float>> values, bool want_jacobian,
      algebra::LinearizationResult& out) const override;
  std::size_t residual_dim() const override { return 2; }
  std::size_t num_variables() const override { return (pose_ ? 0 : 1) + (point_ ? 0 : 1); }
  std::size_t variable_local_dim(std::size_t i) const override;
  std::size_t total_local_dim() const override { return (pose_ ? 0 : 6) + (point_ ? 0 : 3); }
  std::shared_ptr<const algebra::RobustLoss> get_loss() const override { return loss_; }

 private:
  std::optional<PoseBlock> pose_;  // fixed pose, or nothing for a variable
  std::optional<Point> point_;     // fixed point, or nothing for a variable
  std::shared_ptr<const algebra::RobustLoss> loss_;
  algebra::Vec2F32 observed_;
  algebra::Vec2F32 focal_;
  algebra::Vec2F32 principal_point_;
};

// Refines the poses and points seen by the observations (indices out of
// range ignored). Errors: BaError::ProblemSetup, BaError::Optimization (e.g.
// "No variables in problem" when nothing may move). Throws std::bad_alloc
// when the dense system of 6 x (free poses) + 3 x (free points) unknowns
// cannot be allocated.
[[nodiscard]] std::expected<BaResult, BaError> bundle_adjust(std::span<const Pose3d> poses,
                                                             std::span<const algebra::Vec3F64> points,
                                                             std::span<const BaObservation> observations,
                                                             const BaIntrinsics& camera, const BaConfig& config);

}  // namespace mivra::g3d
