// All reprojection terms of one pose refinement evaluated together.
//
// A refinement's terms share one pose, so instead of linearising one
// ReprojectionFactor after another the batch projects every correspondence
// under the pose and its twelve central-difference neighbours at once, lanes
// running over the correspondences. Every term gets exactly the values its
// factor would (the same f32 operations in the same order, never fused), and
// the sums over the terms are taken in correspondence order, so a refinement
// over the batch takes the same steps as one over a Problem of factors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mivra/3d/pnp/refine.hpp"
#include "mivra/algebra/factor.hpp"
#include "mivra/algebra/lm.hpp"

namespace mivra::g3d {

namespace detail {

// One pose ready for the projection: the unit quaternion's vector part u, the
// two scalars every point needs (s = w^2 - u.u, w2 = 2 w) and the translation.
struct PoseCoeffs {
  float ux, uy, uz, s, w2, tx, ty, tz;
  static PoseCoeffs of(const UnitPose& p);
};

// Per-term state codes of a projection.
enum : std::int32_t { kTermOk = 0, kTermTooClose = 1, kTermBehind = 2 };

// Floats per linearised term: the two Jacobian rows, each followed by its
// residual and a zero, so that accumulating row k against itself sums
// J^T J in columns 0..5 and J^T r in column 6.
inline constexpr std::size_t kRecord = 16;

// Terms are processed in blocks of this many (every vector width divides it);
// the point arrays are padded to a multiple of it.
inline constexpr std::size_t kBlock = 16;

struct PointsSoA {
  const float *x, *y, *z, *u, *v;  // world point and observed pixel
  std::size_t padded;              // a multiple of kBlock
};

// Linearises every term at poses[0] with neighbours poses[1..12] (lane layout
// of PoseLanes) under a pinhole camera: one record and one state per term.
void linearize_pinhole(const PointsSoA& pts, const PoseCoeffs* poses, const PinholeF32& k, float* records,
                       std::int32_t* state);
// |r|^2 and the state of every term at one pose under a pinhole camera.
void residuals_pinhole(const PointsSoA& pts, const PoseCoeffs& pose, const PinholeF32& k, float* sq_norm,
                       std::int32_t* state);
// h (6 rows of 8) += the records' rows against themselves, term by term in
// order: column q < 6 of row i gets J0i J0q then J1i J1q, column 6 gets
// J0i r0 then J1i r1.
void accumulate_records(const float* records, std::size_t n, float* h);

}  // namespace detail

class ReprojectionBatch {
 public:
  ReprojectionBatch(std::span<const Vec3AF32> world, std::span<const Vec2F32> image, PinholeF32 k,
                    std::optional<PolynomialDistortion> distortion, std::shared_ptr<const algebra::RobustLoss> loss);

  std::size_t size() const { return n_; }

  // Total cost at the pose [qw, qx, qy, qz, tx, ty, tz]: rho(|r|^2) (|r|^2
  // without a loss) summed in order; the first failing term's error.
  [[nodiscard]] std::expected<float, algebra::FactorError> cost(std::span<const float> pose) const;
  // The 6x6 normal equations (robust weights applied as sqrt(w) to J and r).
  [[nodiscard]] std::expected<algebra::NormalEquations, algebra::FactorError> normal_equations(
      std::span<const float> pose) const;

 private:
  std::size_t n_ = 0;
  std::vector<float> x_, y_, z_, u_, v_;  // padded to a multiple of detail::kBlock
  PinholeF32 k_;
  std::optional<PolynomialDistortion> distortion_;
  std::shared_ptr<const algebra::RobustLoss> loss_;
  mutable std::vector<float> scratch_;
  mutable std::vector<std::int32_t> state_;

  detail::PointsSoA points() const { return {x_.data(), y_.data(), z_.data(), u_.data(), v_.data(), x_.size()}; }
};

// The pose variable of a refinement stepped over a batch: the system that
// LevenbergMarquardt::iterate runs.
class ReprojectionSystem {
 public:
  ReprojectionSystem(const ReprojectionBatch& batch, std::vector<float> pose) : batch_(batch), pose_(std::move(pose)) {}

  const std::vector<float>& pose() const { return pose_; }

  [[nodiscard]] std::expected<algebra::NormalEquations, algebra::OptimizerError> normal_equations();
  [[nodiscard]] std::expected<float, algebra::OptimizerError> try_step(const std::vector<float>& delta);
  [[nodiscard]] std::expected<void, algebra::OptimizerError> undo_step();

 private:
  const ReprojectionBatch& batch_;
  std::vector<float> pose_, backup_;
};

}  // namespace mivra::g3d
