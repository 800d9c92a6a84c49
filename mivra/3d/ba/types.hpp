// Records shared by the two bundle adjusters (the factor-graph solver and the
// Schur-complement solver) and by the Python bundle_adjust, which builds them
// from NumPy arrays (namespace mivra::g3d).
//
// Poses map a world point p to camera coordinates R p + t. Observations whose
// pose or point index is out of range are ignored by both solvers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mivra/3d/pose/pose3d.hpp"
#include "mivra/algebra/factor.hpp"
#include "mivra/algebra/lm.hpp"
#include "mivra/algebra/vec.hpp"

namespace mivra::g3d {

// One image measurement of a point by a pose (undistorted pinhole pixels).
struct BaObservation {
  std::optional<float> depth;  // measured depth in this camera, when known
  std::size_t pose_idx = 0;
  std::size_t point_idx = 0;
  float u = 0.0f;
  float v = 0.0f;
  float sigma = 1.0f;  // standard deviation of the depth measurement
  bool pose_fixed = false;
  bool point_fixed = false;
};

// The camera shared by all poses. distortion[0] is the radial k1 (used only by
// the Schur solver when it refines k1); the other three are carried through.
struct BaIntrinsics {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  std::array<double, 4> distortion{};
};

// Robust loss kinds of BaConfig::robust_kind: 0 none, 1 Huber, 2 Cauchy,
// 3 (tukey) handled as Cauchy, anything else as Huber.
struct BaConfig {
  std::vector<float> depth_scales;  // initial per-pose depth scales (<= 0 ignored)
  std::size_t max_iterations = 0;
  float cost_tolerance = 1e-5f;
  float gradient_tolerance = 1e-5f;
  float initial_lambda = 1e-3f;
  float robust_scale_sq = 0.0f;        // a loss only when positive and finite
  float depth_robust_scale_sq = 0.0f;  // <= 0: the reprojection scale
  float scale_prior_weight = -1.0f;    // < 0: no depth-scale re-estimation
  bool use_depth_scales = false;
  bool use_sparse_solver = false;
  bool refine_focal = false;
  bool refine_k1 = false;
  std::uint8_t robust_kind = 0;
};

// Camera-centre prior of one pose, with an optional "up" prior on the
// direction of the camera's -y axis in world coordinates.
struct BaPosePrior {
  std::optional<std::array<float, 3>> up;
  std::array<float, 3> center{};
  float sigma_center = 0.0f;
  float sigma_up = 0.25f;
};

// Constant-motion prior over three poses: |c_b - c_a| / |c_c - c_a| expected
// to be `ratio`, applied to the rotations as well.
struct BaMotionPrior {
  std::size_t pose_a = 0, pose_b = 0, pose_c = 0;
  float ratio = 0.0f;
  float sigma_t = 0.0f;
  float sigma_r = 0.0f;
};

struct BaResult {
  std::optional<BaIntrinsics> camera;  // refined camera (Schur solver, focal or k1 refined)
  std::vector<Pose3d> poses;           // input order; poses that did not move are the input values
  std::vector<algebra::Vec3F64> points;
  std::vector<float> depth_scales;  // Schur solver with use_depth_scales; empty otherwise
  std::size_t iterations = 0;
  float final_cost = 0.0f;
  bool converged = false;
};

class BaError {
 public:
  enum class Kind { ProblemSetup, Optimization, InvalidInput };

  static BaError problem_setup(algebra::ProblemError e) { return {Kind::ProblemSetup, std::move(e), {}}; }
  static BaError optimization(algebra::OptimizerError e) { return {Kind::Optimization, std::move(e), {}}; }
  static BaError invalid_input(std::string t) { return {Kind::InvalidInput, std::monostate{}, std::move(t)}; }

  Kind kind() const { return kind_; }
  // "Problem setup error: {}", "Optimization error: {}", "Invalid input: {}".
  std::string message() const;
  friend bool operator==(const BaError&, const BaError&) = default;

 private:
  using Inner = std::variant<std::monostate, algebra::ProblemError, algebra::OptimizerError>;
  BaError(Kind kind, Inner inner, std::string text) : kind_(kind), inner_(std::move(inner)), text_(std::move(text)) {}
  Kind kind_;
  Inner inner_;
  std::string text_;  // InvalidInput
};

}  // namespace mivra::g3d
