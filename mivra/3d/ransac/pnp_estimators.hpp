// The PnP estimators of the RANSAC driver (driver.hpp): EPnP on minimal
// samples of four and AP3P on samples of three 3-D to 2-D correspondences
// (namespace mivra::g3d). Correspondences arrive in f64 and are rounded to f32
// for the solvers; a solver failure yields no candidate. The residual is the
// squared pixel reprojection error under the pinhole camera (distortion
// ignored), +inf for points at |depth| < 1e-6.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "mivra/3d/pnp/epnp.hpp"
#include "mivra/3d/ransac/driver.hpp"

namespace mivra::g3d {

struct AP3PModel {
  Mat3AF32 rotation;  // world to camera
  Vec3AF32 translation;
};

// Squared reprojection error of one correspondence under (R, t).
double pnp_residual(const AP3PModel& m, float fx, float fy, float cx, float cy, const Match2d3d& c);
void pnp_residual_batch(const AP3PModel& m, float fx, float fy, float cx, float cy, std::span<const Match2d3d> data,
                        std::span<double> out);

// The refinement settings of the estimators' inlier refits.
LmPoseParams pnp_refit_params();

// The reprojection residual shared by both estimators.
class PinholeResidual {
 public:
  explicit PinholeResidual(const Mat3AF32& k) : fx_(k(0, 0)), fy_(k(1, 1)), cx_(k(0, 2)), cy_(k(1, 2)) {}
  double residual(const AP3PModel& m, const Match2d3d& c) const { return pnp_residual(m, fx_, fy_, cx_, cy_, c); }
  void residual_batch(const AP3PModel& m, std::span<const Match2d3d> data, std::span<double> out) const {
    pnp_residual_batch(m, fx_, fy_, cx_, cy_, data, out);
  }

 private:
  float fx_, fy_, cx_, cy_;
};

class EPnPEstimator : public PinholeResidual {
 public:
  using Match = Match2d3d;
  using Model = AP3PModel;
  static constexpr std::size_t kSampleSize = 4;

  EPnPEstimator(const Mat3AF32& intrinsics, std::optional<PolynomialDistortion> distortion, EPnPParams params)
      : PinholeResidual(intrinsics), intrinsics_(intrinsics), distortion_(distortion), params_(params) {}

  // Four correspondences: EPnP without its LM polish; more: EPnP with `params`.
  void fit(std::span<const Match2d3d> data, std::vector<AP3PModel>& out) const;
  // EPnP with the LM polish on all given correspondences (at least four).
  void refit(std::span<const Match2d3d> data, std::vector<AP3PModel>& out) const;
 private:
  Mat3AF32 intrinsics_;
  std::optional<PolynomialDistortion> distortion_;
  EPnPParams params_;
};

class AP3PEstimator : public PinholeResidual {
 public:
  using Match = Match2d3d;
  using Model = AP3PModel;
  static constexpr std::size_t kSampleSize = 3;

  AP3PEstimator(const Mat3AF32& intrinsics, std::optional<PolynomialDistortion> distortion)
      : PinholeResidual(intrinsics), intrinsics_(intrinsics), distortion_(distortion) {}

  // AP3P on the first three correspondences; every pose it returns.
  void fit(std::span<const Match2d3d> data, std::vector<AP3PModel>& out) const;
  // EPnP with the LM polish on all given correspondences (at least four).
  void refit(std::span<const Match2d3d> data, std::vector<AP3PModel>& out) const;
 private:
  Mat3AF32 intrinsics_;
  std::optional<PolynomialDistortion> distortion_;
};

}  // namespace mivra::g3d
