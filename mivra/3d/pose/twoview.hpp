// The two-view pose estimator: an epipolar RANSAC arm and the homography arm
// run side by side on the thread pool, the better model is decomposed into
// candidate poses, a cheirality vote with a parallax floor picks one, the
// inliers are triangulated and a pluggable refiner polishes the pose.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "mivra/3d/pose/lm_pose.hpp"
#include "mivra/3d/pose/twoview_ransac.hpp"

namespace mivra::g3d {

// What the estimator hands a refiner about the chosen model.
struct RefinementContext {
  TwoViewModelKind model_kind;
  std::span<const std::uint8_t> inliers;
  std::span<const Vec2F64> pts1, pts2;
  Mat3F64 k1, k2;
  std::uint64_t inlier_count = 0;
  double threshold = 0.0;
};

class EpipolarSolver {
 public:
  virtual ~EpipolarSolver() = default;
  [[nodiscard]] virtual std::expected<EpipolarFit, TwoViewError> estimate(std::span<const Vec2F64> pts1,
                                                                          std::span<const Vec2F64> pts2,
                                                                          const Mat3F64& k1,
                                                                          const Mat3F64& k2) const = 0;
};

class PoseRefiner {
 public:
  virtual ~PoseRefiner() = default;
  virtual std::pair<Mat3F64, Vec3F64> refine(const Mat3F64& rotation, const Vec3F64& translation,
                                             const RefinementContext& context) const = 0;
};

// Eight-point fundamental RANSAC, lifted to E = k2ᵀ·F·k1 and projected onto
// the essential manifold.
class Fundamental8ptSolver final : public EpipolarSolver {
 public:
  TwoViewRansacSettings settings;
  Fundamental8ptSolver() = default;
  explicit Fundamental8ptSolver(TwoViewRansacSettings s) : settings(s) {}
  [[nodiscard]] std::expected<EpipolarFit, TwoViewError> estimate(std::span<const Vec2F64> pts1,
                                                                  std::span<const Vec2F64> pts2, const Mat3F64& k1,
                                                                  const Mat3F64& k2) const override;
};

// Five-point essential RANSAC on calibrated rays.
class EssentialNister5ptSolver final : public EpipolarSolver {
 public:
  TwoViewRansacSettings settings;
  EssentialNister5ptSolver() = default;
  explicit EssentialNister5ptSolver(TwoViewRansacSettings s) : settings(s) {}
  [[nodiscard]] std::expected<EpipolarFit, TwoViewError> estimate(std::span<const Vec2F64> pts1,
                                                                  std::span<const Vec2F64> pts2, const Mat3F64& k1,
                                                                  const Mat3F64& k2) const override;
};

// Levenberg–Marquardt on the inliers, then (epipolar models, non-empty
// anneal_thresholds) passes at the model's threshold and at each annealed
// multiple of it, each re-selecting its points among all correspondences and
// kept only when it does not raise the truncated Sampson cost.
class LmRefiner final : public PoseRefiner {
 public:
  std::vector<double> anneal_thresholds{0.5, 0.25};
  LmPoseSettings lm;
  std::uint64_t anneal_min_inliers = 30;
  std::pair<Mat3F64, Vec3F64> refine(const Mat3F64& rotation, const Vec3F64& translation,
                                     const RefinementContext& context) const override;
};

class NoopRefiner final : public PoseRefiner {
 public:
  std::pair<Mat3F64, Vec3F64> refine(const Mat3F64& rotation, const Vec3F64& translation,
                                     const RefinementContext&) const override {
    return {rotation, translation};
  }
};

struct TwoViewResult {
  TwoViewModelKind model_type;
  Mat3F64 model;
  std::vector<Vec3F64> points3d;  // view-1 frame, in units of the unit translation
  std::vector<std::size_t> inlier_indices;
  std::vector<std::uint8_t> inliers;
  Mat3F64 rotation;  // X2 = R·X1 + t
  Vec3F64 translation;
};

class TwoViewEstimator;

// Settings of an estimator, starting from the library defaults.
struct TwoViewEstimatorBuilder {
  TwoViewRansacSettings homography{};
  std::unique_ptr<EpipolarSolver> epipolar = std::make_unique<Fundamental8ptSolver>();
  std::unique_ptr<PoseRefiner> pose_refiner = std::make_unique<LmRefiner>();
  double homography_inlier_ratio = 0.8;
  double min_parallax_deg = 1.0;
  std::uint64_t min_votes = 1;
  double ambiguity_ratio = 0.7;
  std::uint64_t min_parallax_votes = 8;
  double min_parallax_vote_fraction = 0.1;

  TwoViewEstimatorBuilder&& epipolar_solver(std::unique_ptr<EpipolarSolver> solver) && {
    epipolar = std::move(solver);
    return std::move(*this);
  }
  TwoViewEstimatorBuilder&& refiner(std::unique_ptr<PoseRefiner> r) && {
    pose_refiner = std::move(r);
    return std::move(*this);
  }
  TwoViewEstimator build() &&;
};

class TwoViewEstimator {
 public:
  TwoViewRansacSettings homography{};
  std::shared_ptr<const EpipolarSolver> epipolar_solver;
  std::shared_ptr<const PoseRefiner> refiner;
  double homography_inlier_ratio = 0.8;
  double min_parallax_deg = 1.0;
  std::uint64_t min_votes = 1;
  double ambiguity_ratio = 0.7;
  // A cheirality vote is trusted only when the winning candidate has at least
  // max(min_parallax_votes, ⌈min_parallax_vote_fraction · inliers⌉) votes:
  // under (near-)zero parallax the few correspondences that pass the parallax
  // floor are mostly outliers of the model and would pick the pose, the
  // twisted pair or a reversed translation included. A thinner vote fails
  // with InsufficientParallax rather than return a pose that may be 180°
  // wrong.
  std::uint64_t min_parallax_votes = 8;
  double min_parallax_vote_fraction = 0.1;

  // Both RANSAC arms run; when one fails the other's model is used, and only
  // both failing fails the estimate (with the epipolar arm's error).
  // k1 and k2 must be invertible.
  [[nodiscard]] std::expected<TwoViewResult, TwoViewError> estimate(std::span<const Vec2F64> pts1,
                                                                    std::span<const Vec2F64> pts2, const Mat3F64& k1,
                                                                    const Mat3F64& k2) const;
};

}  // namespace mivra::g3d
