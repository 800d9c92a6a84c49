/*
 * Estimates a camera pose from matches that may hold outliers. The chosen solver goes through one
 * RANSAC run, and its mask then picks the matches, narrowed to float, for a least-squares polish
 * that starts from the winning model. The mask and count returned are those of RANSAC and are not
 * recomputed for the polished pose.
 */
#include "mivra/3d/pnp/pnp_ransac.hpp"

#include <limits>

#include "mivra/3d/pnp/refine.hpp"
#include "mivra/3d/ransac/pnp_estimators.hpp"

namespace mivra::g3d {
namespace {

// A template because the two estimators are distinct types; both yield the same RansacOutput,
// which lets the caller choose between them in one conditional expression.
template <typename E>
RansacOutput<AP3PModel> run(const E& estimator, std::span<const Match2d3d> data, const RansacConfig& config,
                            std::uint64_t seed) {
  UniformSampler sampler(core::ChaCha12::seed_from_u64(seed));
  core::ChaCha12 rng = core::ChaCha12::seed_from_u64(seed);
  return run_with_rng(estimator, ThresholdConsensus{config.threshold_sq}, sampler, data, config, rng);
}

}  // namespace

std::optional<PnPRansacResult> solve_pnp_ransac(std::span<const Match2d3d> data, const Mat3AF32& k,
                                                PnPSolverMethod method, const RansacConfig& config,
                                                std::uint64_t seed) {
  const RansacOutput<AP3PModel> out =
      method == PnPSolverMethod::EPnP
          ? run(EPnPEstimator(k, std::nullopt, EPnPParams{1e-12f, 1e-12f, std::nullopt}), data, config, seed)
          : run(AP3PEstimator(k, std::nullopt), data, config, seed);
  if (!out.model) return std::nullopt;
  PnPRansacResult result{out.model->rotation, out.model->translation, out.inliers, 0};
  std::vector<Vec3AF32> world;
  std::vector<Vec2F32> image;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The mask is indexed like `data`, so world and image stay paired and inlier_count equals the
    // number of nonzero entries.
    if (!out.inliers[i]) continue;
    const auto& c = data[i];
    world.push_back({static_cast<float>(c.world[0]), static_cast<float>(c.world[1]), static_cast<float>(c.world[2])});
    image.push_back({static_cast<float>(c.image[0]), static_cast<float>(c.image[1])});
  }
  result.inlier_count = world.size();
  if (world.size() >= 4) {
    const LmPoseParams polish{20, 1e-6f, 1e-6f, 1e-3f, std::numeric_limits<float>::infinity(), RobustKernel::None};
    if (const auto r = refine_pose_lm(world, image, k, result.rotation, result.translation, std::nullopt, polish)) {
      result.rotation = r->rotation;
      result.translation = r->translation;
    }
  }
  return result;
}

}  // namespace mivra::g3d
