/*
 * Turns minimal samples and inlier sets into candidate camera poses for the RANSAC loop, and
 * measures how far a pose puts a point from its pixel. Fits and refits round the correspondences
 * to f32, call a solver and append its poses to the caller's vector. Both refits go through EPnP
 * with the same refinement settings, whichever solver made the hypothesis.
 */
#include "mivra/3d/ransac/pnp_estimators.hpp"

#include <cmath>
#include <limits>

#include "mivra/3d/pnp/ap3p.hpp"

namespace mivra::g3d {
namespace {

// Both output spans must hold at least data.size() elements; nothing here checks it.
void to_f32(std::span<const Match2d3d> data, std::span<Vec3AF32> world, std::span<Vec2F32> image) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto& c = data[i];
    world[i] = {static_cast<float>(c.world[0]), static_cast<float>(c.world[1]), static_cast<float>(c.world[2])};
    image[i] = {static_cast<float>(c.image[0]), static_cast<float>(c.image[1])};
  }
}

// An error leaves `out` unchanged, which the driver takes as no candidate.
void push(const std::expected<PnPResult, PnPError>& r, std::vector<AP3PModel>& out) {
  if (r) out.push_back({r->rotation, r->translation});
}

void epnp_all(std::span<const Match2d3d> data, const Mat3AF32& k, const std::optional<PolynomialDistortion>& dist,
              const EPnPParams& params, std::vector<AP3PModel>& out) {
  std::vector<Vec3AF32> world(data.size());
  std::vector<Vec2F32> image(data.size());
  to_f32(data, world, image);
  push(solve_epnp(world, image, k, dist, params), out);
}

}  // namespace

LmPoseParams pnp_refit_params() {
  return {50, 1e-6f, 1e-6f, 1e-3f, std::numeric_limits<float>::infinity(), RobustKernel::None};
}

double pnp_residual(const AP3PModel& m, float fx, float fy, float cx, float cy, const Match2d3d& c) {
  const float x = static_cast<float>(c.world[0]), y = static_cast<float>(c.world[1]), z = static_cast<float>(c.world[2]);
  const auto& r = m.rotation.cols;
  const Vec3AF32 p = m.translation + ((r[0] * x + r[1] * y) + r[2] * z);
  // Guards the divisions below; infinity is under no threshold, so the point counts as an outlier.
  if (std::fabs(p.z) < 1e-6f) return std::numeric_limits<double>::infinity();
  const double u = static_cast<double>((p.x / p.z) * fx + cx);
  const double v = static_cast<double>((p.y / p.z) * fy + cy);
  const double du = u - c.image[0], dv = v - c.image[1];
  // Stays squared to suit the driver's test: 3 and 4 pixels off give 25, an outlier at
  // threshold_sq 16.
  return du * du + dv * dv;
}

void EPnPEstimator::fit(std::span<const Match2d3d> data, std::vector<AP3PModel>& out) const {
  if (data.size() < 4) return;
  if (data.size() == 4) {
    std::array<Vec3AF32, 4> world;
    std::array<Vec2F32, 4> image;
    to_f32(data, world, image);
    EPnPParams minimal = params_;
    // Resets a copy, so larger sets still get the refinement in params_.
    minimal.refine.reset();
    push(solve_epnp(world, image, intrinsics_, distortion_, minimal), out);
    return;
  }
  epnp_all(data, intrinsics_, distortion_, params_, out);
}

void EPnPEstimator::refit(std::span<const Match2d3d> data, std::vector<AP3PModel>& out) const {
  if (data.size() < 4) return;
  // Keeps the configured tolerances but replaces the configured refinement.
  EPnPParams p{params_.svd_eps, params_.det_eps, pnp_refit_params()};
  epnp_all(data, intrinsics_, distortion_, p, out);
}

void AP3PEstimator::fit(std::span<const Match2d3d> data, std::vector<AP3PModel>& out) const {
  if (data.size() < 3) return;
  std::array<Vec3AF32, 3> world;
  std::array<Vec2F32, 3> image;
  // The cut to three keeps to_f32 within the fixed arrays.
  to_f32(data.first(3), world, image);
  const auto poses = solve_ap3p_multi(world, image, intrinsics_);
  if (!poses) return;
  // Each pose becomes its own candidate, scored separately by the driver.
  for (const auto& p : *poses) out.push_back({p.rotation, p.translation});
}

void AP3PEstimator::refit(std::span<const Match2d3d> data, std::vector<AP3PModel>& out) const {
  // EPnP needs four points, one more than this sample size; the driver's s + 1 inlier minimum
  // already meets that.
  if (data.size() < 4) return;
  epnp_all(data, intrinsics_, distortion_, EPnPParams{1e-12f, 1e-12f, pnp_refit_params()}, out);
}

}  // namespace mivra::g3d
