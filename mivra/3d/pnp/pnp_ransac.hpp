// Robust camera pose from 3-D to 2-D correspondences: the RANSAC driver over
// the EPnP or AP3P estimator, then a Levenberg-Marquardt polish of the winning
// pose on its inliers (namespace mivra::g3d).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mivra/3d/pnp/types.hpp"
#include "mivra/3d/ransac/driver.hpp"

namespace mivra::g3d {

enum class PnPSolverMethod : std::uint8_t { EPnP = 0, AP3P = 1 };

struct PnPRansacResult {
  Mat3AF32 rotation;  // world to camera
  Vec3AF32 translation;
  std::vector<std::uint8_t> inliers;  // the RANSAC mask of the winning model
  std::size_t inlier_count = 0;
};

// Both generators (sampler and SPRT) are seeded from `seed`; the consensus
// threshold is `config.threshold_sq`. Nothing when RANSAC finds no model. With
// at least four inliers the pose is polished by refine_pose_lm (20 iterations,
// no robust loss); a failing polish keeps the RANSAC pose.
std::optional<PnPRansacResult> solve_pnp_ransac(std::span<const Match2d3d> data, const Mat3AF32& k,
                                                PnPSolverMethod method, const RansacConfig& config,
                                                std::uint64_t seed);

}  // namespace mivra::g3d
