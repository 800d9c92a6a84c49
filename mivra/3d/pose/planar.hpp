// Pose of a planar target with four known corners (an AprilTag) from the
// pixels where a pinhole camera sees them: the exact homography gives a start
// rotation, orthogonal iteration (line-of-sight projection alternating with
// absolute orientation) refines it for a fixed number of passes, and a second
// start (the homography of opposite sign) gives the alternative solution.
// Poses map target coordinates into the camera: X_cam = R·X_obj + t.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "mivra/3d/pose/errors.hpp"
#include "mivra/3d/pose/mat3_util.hpp"

namespace mivra::g3d {

struct PinholeIntrinsics {
  double fx = 0, fy = 0, cx = 0, cy = 0;
};

struct PlanarPoseSolution {
  Mat3F64 rotation;
  Vec3F64 translation;
  double error = 0;  // summed squared pixel reprojection error, with a penalty per corner behind the camera
};

struct PlanarPoseResult {
  PlanarPoseSolution best;
  std::optional<PlanarPoseSolution> second;  // only when all its corners are in front of the camera
};

class PlanarPoseError {
 public:
  enum class Kind : std::uint8_t { Homography, SingularRays, DegenerateObjectPoints, ZeroIterations };

  static PlanarPoseError homography(HomographyError inner) {
    PlanarPoseError e(Kind::Homography);
    e.homography_ = inner;
    return e;
  }
  static PlanarPoseError singular_rays() { return PlanarPoseError(Kind::SingularRays); }
  static PlanarPoseError degenerate_object_points() { return PlanarPoseError(Kind::DegenerateObjectPoints); }
  static PlanarPoseError zero_iterations() { return PlanarPoseError(Kind::ZeroIterations); }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const PlanarPoseError&, const PlanarPoseError&) = default;

 private:
  explicit PlanarPoseError(Kind kind) : kind_(kind) {}
  Kind kind_;
  HomographyError homography_ = HomographyError::determinant_too_small();  // Homography
};

using Corners3 = std::array<Vec3F64, 4>;
using Corners2 = std::array<Vec2F64, 4>;

// (R, t) from a plane-to-image homography with h22 = 1: normalised columns
// K⁻¹·h0, K⁻¹·h1 and their cross product, t = K⁻¹·h2 over the mean column length.
std::pair<Mat3F64, Vec3F64> homography_to_pose(const Mat3F64& h, double fx, double fy, double cx, double cy);

// Exactly n_iters passes from the start rotation (the start translation is
// ignored); fails only with SingularRays.
[[nodiscard]] std::expected<PlanarPoseSolution, PlanarPoseError> orthogonal_iteration(
    const Corners3& object, const std::array<Vec3F64, 4>& rays, const Corners2& image, const Mat3F64& start,
    std::size_t n_iters, const PinholeIntrinsics& k);

// True when every corner lies at a camera depth above 1e-10.
bool all_in_front(const Mat3F64& rotation, const Vec3F64& translation, const Corners3& object);

[[nodiscard]] std::expected<PlanarPoseResult, PlanarPoseError> estimate_planar_pose(const Corners3& object,
                                                                                    const Corners2& image,
                                                                                    const PinholeIntrinsics& k,
                                                                                    std::size_t n_iters);

}  // namespace mivra::g3d
