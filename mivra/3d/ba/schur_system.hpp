// One pass of the Schur-complement bundle adjuster's linear algebra
// (namespace mivra::g3d::ba_schur): single-precision normal equations of all
// residual blocks, damping, elimination of the points by the Schur complement
// into the double-precision reduced camera system (dense, or the 6x6 blocks of
// a BlockAccum), its solve for the camera gradient and the border columns, and
// the back-substitution of the point steps.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mivra/3d/ba/schur_blocks.hpp"
#include "mivra/3d/ba/schur_matrix.hpp"
#include "mivra/3d/ba/types.hpp"

namespace mivra::g3d::ba_schur {

inline constexpr std::size_t kNotFree = std::numeric_limits<std::size_t>::max();

// What every pass of one adjustment reads.
struct SchurProblem {
  std::span<const BaObservation> observations;
  std::span<const std::optional<BaPosePrior>> pose_priors;  // empty, or one entry per pose
  std::span<const BaMotionPrior> motion_priors;
  std::size_t npose = 0, npt = 0;
  std::vector<std::size_t> camera_of_pose;  // camera index of a free pose, kNotFree otherwise
  std::vector<std::size_t> index_of_point;  // index of a free point, kNotFree otherwise
  std::size_t nc = 0, np = 0;
  std::size_t nb = 0;  // border variables: focal scale first, then k1
  bool refine_focal = false, refine_k1 = false, use_depth_scales = false;
  RobustKernel robust;        // reprojection and pose-prior blocks
  RobustKernel depth_robust;  // depth and motion-prior blocks
  float fx0 = 0, fy0 = 0;     // input focal lengths in f32
};

// Fills camera_of_pose, index_of_point, nc and np from observations, npose
// and npt: a variable is free when an in-range observation refers to it
// without fixing it; indices follow pose and point order.
void choose_free_variables(SchurProblem& problem);

// The variables of one state.
struct SchurState {
  std::vector<SE3F32> poses;
  std::vector<Vec3F64> points;
  SchurCamera camera;
  float focal_scale = 1.0f;
  std::vector<float> depth_scales;
};

// Sum of the robust costs of all blocks at `state` (the cost of the passes).
float total_cost(const SchurProblem& problem, const SchurState& state);

struct LinearizationStats {
  float cost = 0;
  float r2max = 0;          // largest squared normalised radius of inlier observations with |Z| >= 0.001
  std::size_t terms = 0;    // reprojection blocks used plus depth blocks
};

// The reduced camera system of one pass (f64): S (dense path), g, the border
// coupling E (n rows of nb values), the border block C and gradient gb.
struct ReducedSystem {
  std::size_t n = 0, nb = 0;
  std::vector<double> dense;  // n x n row by row; unused by the sparse path
  std::vector<double> g;
  std::vector<double> e;
  std::array<double, 4> c{};
  std::array<double, 2> gb{};
};

class NormalEquations {
 public:
  explicit NormalEquations(const SchurProblem& problem);

  // Accumulates all blocks at `state` (zeroing the previous pass).
  LinearizationStats linearize(const SchurProblem& problem, const SchurState& state);
  // Every diagonal d of the camera and point blocks becomes d + lambda*clamp(d, 1e-6, 1e24).
  void damp(float lambda);
  // Adjugate inverses of the point blocks; |det| < 1e-20 freezes the point for this pass.
  void invert_points();
  // The pattern of camera pairs that the coupling lists and motion priors touch.
  BlockAccum build_pattern(const SchurProblem& problem) const;
  // Eliminates the points into `out` (dense when `sparse` is null). A sparse
  // pattern that misses a pair the blocks need (one not built by
  // build_pattern from this problem) is a broken invariant (InternalFailure).
  void assemble(const SchurProblem& problem, ReducedSystem& out, BlockAccum* sparse) const;
  // Point steps from the camera steps `dc` (n values) and the border steps.
  void back_substitute(std::span<const double> dc, std::array<double, 2> db,
                       std::vector<std::array<float, 3>>& dp) const;

 private:
  using Block66 = std::array<float, 36>;
  struct Coupling {
    std::size_t camera;
    std::array<float, 18> w;  // 6x3 row by row
  };
  std::size_t nc_, np_, nb_;
  std::vector<Block66> u_;
  std::vector<std::array<float, 6>> gc_;
  std::vector<std::array<float, 12>> ec_;  // 6x2 row by row
  std::vector<std::array<float, 9>> v_;
  std::vector<std::array<float, 3>> gp_;
  std::vector<std::array<float, 6>> ep_;  // 3x2 row by row
  std::vector<std::vector<Coupling>> l_;
  std::vector<std::optional<std::array<float, 9>>> v_inv_;
  std::array<float, 4> c_{};
  std::array<float, 2> gb_{};
  std::map<std::pair<std::size_t, std::size_t>, Block66> m_;
  std::vector<Mat3AF32> rotations_;

  // The blocks of one observation, linearised (Jacobians and residual of the
  // reprojection already scaled by the square root of its weight).
  struct ObservationTerms {
    std::array<float, 12> jc;  // 2x6
    std::array<float, 6> jp;   // 2x3
    std::array<float, 4> jb;   // 2 x nb
    std::array<float, 2> r;
    float rho;
    float r2;  // squared normalised radius, or -1 when not an inlier with |Z| >= 0.001
    bool has_depth;
    float depth_rho, depth_weight, depth_r;
    std::array<float, 6> depth_jc;
    std::array<float, 3> depth_jp;
  };
  std::vector<ObservationTerms> terms_;  // one per observation (in-range ones filled)
  // In-range observation indices of each free camera and each free point, in list order.
  std::vector<std::size_t> camera_obs_offsets_, camera_obs_;
  std::vector<std::size_t> point_obs_offsets_, point_obs_;
};

// Solves S X = [g | E] (n x (1 + nb)); dense Cholesky when `sparse` is null
// (S is overwritten by its factor). A numerical failure is retryable; a
// structural failure of the sparse path is not.
[[nodiscard]] std::expected<DenseMatrixF64, ReducedSolveError> solve_reduced(ReducedSystem& system,
                                                                             const BlockAccum* sparse);

}  // namespace mivra::g3d::ba_schur
