// Residual blocks of the Schur-complement bundle adjuster and the helpers of
// its intrinsics ("border") step (namespace mivra::g3d::ba_schur):
//
//   residual_and_jacobians  reprojection under a pinhole camera with one radial
//                           coefficient k1, with its pose, point and
//                           intrinsics Jacobians
//   depth_residual          measured depth against the predicted camera depth
//                           (log ratio with per-pose depth scales)
//   center_prior, up_prior  camera-centre and up-direction priors of one pose
//   motion_prior_residual   constant-motion prior over three poses, with its
//                           forward-difference Jacobian
//   eliminate_border        the focal-scale / k1 step from the reduced system
//   pose_step_from_border   camera steps after the border step
//   clamped_step            the step of a bounded scalar
//
// A pose is an SE3F32 mapping world to camera (Pc = R p + t); pose Jacobians
// are derivatives with respect to delta = (rho, phi) of the update
// T * exp(delta). Residual arithmetic is single precision, the border helpers
// double precision. Nothing here fails: degenerate depths are floored, sigmas
// floored at 1e-6, and non-finite inputs propagate.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mivra/3d/ba/schur_matrix.hpp"
#include "mivra/3d/ba/types.hpp"
#include "mivra/algebra/lie.hpp"
#include "mivra/algebra/vec.hpp"

namespace mivra::g3d::ba_schur {

using algebra::Mat3AF32;
using algebra::SE3F32;
using algebra::Vec3AF32;
using algebra::Vec3F64;

// The solver's camera: fx, fy, cx, cy, k1 in single precision. When k1 is not
// refined the solver puts 0 into k1 (a plain pinhole camera).
struct SchurCamera {
  float fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0;
  bool refine_k1 = false;
};

// Reprojection linearisation, 30 floats in this order.
struct ObservationLinearization {
  std::array<float, 12> pose_jacobian{};        // 2x6 row by row: u row, v row; rho then phi
  std::array<float, 2> residual{};              // predicted minus observed pixels
  std::array<float, 6> point_jacobian{};        // 2x3 row by row
  std::array<float, 10> intrinsics_jacobian{};  // 2x5 row by row: fx, fy, cx, cy, k1
};

// |z| < 0.001 becomes -0.001 for negative z and +0.001 otherwise (0 and -0
// included); NaN stays NaN.
inline float floor_depth(float z) {
  if (std::fabs(z) < 0.001f) return z < 0.0f ? -0.001f : 0.001f;
  return z;
}

// max(sigma, 1e-6), a NaN sigma giving 1e-6.
inline float floor_sigma(float sigma) { return std::fmax(sigma, 1e-6f); }

ObservationLinearization residual_and_jacobians(const SE3F32& pose, const Vec3F64& point, algebra::Vec2F32 observed,
                                                const SchurCamera& camera);

// The reprojection of one observation with the pose's rotation matrix given
// (R = pose.rotation.matrix()). Fills `out` (Jacobians only when
// `with_jacobians`) and returns the camera point Pc (unfloored).
Vec3AF32 linearize_reprojection(const Mat3AF32& r, Vec3AF32 t, Vec3AF32 p, float u, float v, const SchurCamera& camera,
                                bool with_jacobians, ObservationLinearization& out);

// Depth residual r / sigma' and its rows. `scale` is the pose's depth scale
// when depth scales are in use.
struct DepthLinearization {
  float residual = 0;
  std::array<float, 6> pose_jacobian{};
  std::array<float, 3> point_jacobian{};
};
DepthLinearization depth_residual(const SE3F32& pose, const Mat3AF32& r, Vec3AF32 p, float depth, float sigma,
                                  std::optional<float> scale);

// A three-row prior block on one pose: residual and 3x6 pose Jacobian (row by row).
struct PriorLinearization {
  std::array<float, 3> residual{};
  std::array<float, 18> pose_jacobian{};
};
// (c - center) / sigma' with c = -R^T t.
PriorLinearization center_prior(const Mat3AF32& r, Vec3AF32 t, const BaPosePrior& prior);
// (-R1 - up) / sigma'_u, R1 the second row of R; the prior's `up` must be present.
PriorLinearization up_prior(const Mat3AF32& r, const BaPosePrior& prior);

// Camera centre -R^T t.
Vec3AF32 camera_center(const SE3F32& pose);

// Translation part (3) then rotation part (3).
std::array<float, 6> motion_prior_residual(const BaMotionPrior& prior, const SE3F32& ta, const SE3F32& tb,
                                           const SE3F32& tc);
// Forward-difference 6x6 Jacobian (row by row: residual rows, delta columns)
// of the motion prior with respect to pose `which` (0, 1, 2 for a, b, c);
// `r0` is the residual at `poses`.
std::array<float, 36> motion_prior_jacobian(const BaMotionPrior& prior, const std::array<SE3F32, 3>& poses,
                                            int which, const std::array<float, 6>& r0);

// Border step (d0, d1) from the border block C (2x2 row by row), the border
// gradient b, the camera/border coupling E (n rows of nb values) and the
// solution Y = S^-1 [g | E] (n x (1 + nb)). (0, 0) when nb = 0 or the reduced
// border block is not safely positive definite.
std::array<double, 2> eliminate_border(const std::array<double, 4>& c, const std::array<double, 2>& b,
                                       std::span<const double> e, const DenseMatrixF64& y, std::size_t n,
                                       std::size_t nb);

// Camera steps Y(i,0) - d0*Y(i,1) - d1*Y(i,2), the terms present for nb.
std::vector<double> pose_step_from_border(const DenseMatrixF64& y, std::size_t n, std::size_t nb, double d0,
                                          double d1);

// The step actually taken by a scalar clamped to [lo, hi]: y = value + (f32)step
// clamped (NaN stays NaN), returned as (f64)(y - value). lo > hi or a NaN bound
// is a broken invariant (InternalFailure).
double clamped_step(float value, double step, float lo, float hi);

// Robust kernel of one block of squared norm q.
struct RobustKernel {
  enum class Kind : std::uint8_t { Identity, Huber, Cauchy };
  Kind kind = Kind::Identity;
  float sigma = 0;     // robust scale
  float sigma_sq = 0;  // its configured square

  // Kind from BaConfig::robust_kind (0 none, 1 Huber, 2 and 3 Cauchy, others
  // Huber), identity when robust_scale_sq is not positive and finite.
  static RobustKernel from_config(std::uint8_t robust_kind, float robust_scale_sq);
  // The same kind at another scale (sigma_sq its configured square).
  RobustKernel with_scale(float sq) const { return RobustKernel{kind, std::sqrt(sq), sq}; }

  struct Value {
    float rho;
    float weight;
  };
  Value operator()(float q) const;
};

}  // namespace mivra::g3d::ba_schur
