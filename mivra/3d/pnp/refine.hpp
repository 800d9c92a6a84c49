// Pose refinement by Levenberg-Marquardt on the pixel reprojection error, the
// shared projection with optional lens distortion, and the RMSE of a pose
// (namespace mivra::g3d).
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "mivra/3d/pnp/types.hpp"
#include "mivra/algebra/factor.hpp"

namespace mivra::g3d {

struct PinholeF32 {
  float fx, fy, cx, cy;
  static PinholeF32 from(const Mat3AF32& k) { return {k(0, 0), k(1, 1), k(0, 2), k(1, 2)}; }
};

// Pixel of a camera point (x, y, z): the pinhole pixel in f32; with distortion
// the normalised coordinates are recovered from it in f64, distorted by the
// rational radial-tangential model and mapped back to a pixel rounded to f32.
Vec2F32 project_camera_point(const PinholeF32& k, const std::optional<PolynomialDistortion>& distortion, float x,
                             float y, float z);

// Quaternion [w, x, y, z] of a rotation matrix by the four-branch method
// (branch by the signs of r22, r11 - r00 and r00 + r11; not normalised).
std::array<float, 4> quaternion_wxyz(const Mat3AF32& r);

// A pose ready for projecting points: unit quaternion (w, u) and translation.
struct UnitPose {
  float w;
  Vec3AF32 u, t;
  static UnitPose from_values(std::span<const float> values);
};

// A parameter block's pose and its twelve central-difference neighbours
// retract(+-h e_i), i = 0..5, h = 1e-6, lane by lane: lane 0 is the pose,
// lane 1 + 2i the +h neighbour along i, lane 2 + 2i the -h one.
struct PoseLanes {
  static constexpr int kLanes = 13;
  float w[kLanes], ux[kLanes], uy[kLanes], uz[kLanes], tx[kLanes], ty[kLanes], tz[kLanes];
  static PoseLanes of(std::span<const float> values);
};

// One reprojection residual over the SE3 variable "pose" [qw, qx, qy, qz, tx,
// ty, tz]; the 2x6 Jacobian by central differences along the retract
// directions (h = 1e-6).
class ReprojectionFactor final : public algebra::Factor {
 public:
  ReprojectionFactor(Vec3AF32 world_point, Vec2F32 observed, PinholeF32 k,
                     std::optional<PolynomialDistortion> distortion, std::shared_ptr<const algebra::RobustLoss> loss)
      : world_point_(world_point), observed_(observed), k_(k), distortion_(distortion), loss_(std::move(loss)) {}

  // (pixel, depth) of the pose given as seven values; |z| < 1e-10 fails.
  [[nodiscard]] std::expected<std::pair<Vec2F32, float>, algebra::FactorError> project(
      std::span<const float> values) const;

  [[nodiscard]] std::expected<algebra::LinearizationResult, algebra::FactorError> linearize(
      std::span<const std::span<const float>> values, bool want_jacobian) const override;
  [[nodiscard]] std::expected<void, algebra::FactorError> linearize_into(
      std::span<const std::span<const float>> values, bool want_jacobian,
      algebra::LinearizationResult& out) const override;
  std::size_t residual_dim() const override { return 2; }
  std::size_t num_variables() const override { return 1; }
  std::size_t variable_local_dim(std::size_t) const override { return 6; }
  std::shared_ptr<const algebra::RobustLoss> get_loss() const override { return loss_; }

 private:
  Vec3AF32 world_point_;
  Vec2F32 observed_;
  PinholeF32 k_;
  std::optional<PolynomialDistortion> distortion_;
  std::shared_ptr<const algebra::RobustLoss> loss_;

  [[nodiscard]] std::expected<std::pair<Vec2F32, float>, algebra::FactorError> project_unit(const UnitPose& pose) const;
};

// Refines the start pose (rotation, translation) on all correspondences: the
// Levenberg-Marquardt iteration over one ReprojectionFactor per
// correspondence, evaluated as a ReprojectionBatch (the same steps).
// Errors: length mismatch, fewer than 3 correspondences, invalid or
// unsupported robust loss, solver failure ("Optimization failed: ..."), RMSE
// failure.
[[nodiscard]] std::expected<PnPResult, PnPError> refine_pose_lm(std::span<const Vec3AF32> world,
                                                                std::span<const Vec2F32> image, const Mat3AF32& k,
                                                                const Mat3AF32& rotation, const Vec3AF32& translation,
                                                                const std::optional<PolynomialDistortion>& distortion,
                                                                const LmPoseParams& params);

// Root-mean-square pixel error over the points in front of the camera
// (z > 0); "No valid points for RMSE computation" when there are none.
[[nodiscard]] std::expected<float, PnPError> compute_rmse(std::span<const Vec3AF32> world,
                                                          std::span<const Vec2F32> image, const Mat3AF32& rotation,
                                                          const Vec3AF32& translation, const Mat3AF32& k,
                                                          const std::optional<PolynomialDistortion>& distortion);

}  // namespace mivra::g3d
